#pragma once

// What the files of the simulated event log share. Where each part lives:
//   event_log_text.cpp          text conversion, an entry's JSON, rendering, the raise command
//   event_log_query.cpp         query parsing
//   event_log_segments.cpp      a channel on disk: its identity, its segments, appending and reading
//   event_log_subscriptions.cpp bookmarks, subscriptions and the thread that hands records on
//   event_log_memory.cpp        what is remembered across starts, and what the agent made safe
//   event_log_handles.cpp       the handle table
// Bookmarks' positions, subscriptions and the memory are guarded by the hub's mutex; the handle table
// by its own.

// Each part's declarations are in a header of its own; this one brings them together.

#include "platform/linux/event_log_handles.h"
#include "platform/linux/event_log_hub.h"
#include "platform/linux/event_log_segments.h"
#include "platform/linux/event_log_text.h"
