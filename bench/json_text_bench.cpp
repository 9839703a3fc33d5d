// The compact text of JSON without its document, beside the document's own parse of the same text:
// flat and nested as deep as the argument, whose cost must stay linear in the text.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/json_text.h"

namespace {

namespace json_text = zelko::plenar::agent::json_text;
using nlohmann::json;

// Selects the text that Text builds: nested arrays, nested objects, or a flat array of small
// objects.
enum Shape { kArrays, kObjects, kFlat };

// For kFlat, builds size objects in one array; size 2 gives [{"b":0,"a":"x"},{"b":1,"a":"x"}]. For
// the nested shapes, builds size openers, then null, then size closers; size 2 of kObjects gives
// {"k":{"k":null}}, so the nesting depth equals size.
std::string Text(Shape shape, int64_t size) {
    std::string text;
    if (shape == kFlat) {
        text = "[";
        for (int64_t i = 0; i < size; ++i)
            text += (i != 0 ? ",{\"b\":" : "{\"b\":") + std::to_string(i) + ",\"a\":\"x\"}";
        return text + "]";
    }
    const char* open = shape == kArrays ? "[" : "{\"k\":";
    const char* close = shape == kArrays ? "]" : "}";
    for (int64_t i = 0; i < size; ++i) text += open;
    text += "null";
    for (int64_t i = 0; i < size; ++i) text += close;
    return text;
}

// kind picks the timed call: 0 Compact, 1 Check, 2 ParseKeepingTexts, and anything else the
// document's json::parse. The text is built once, before the timed loop.
void Run(benchmark::State& state, Shape shape, int kind) {
    const std::string text = Text(shape, state.range(0));
    for (auto _ : state) {
        if (kind == 0) {
            benchmark::DoNotOptimize(json_text::Compact(text));
        } else if (kind == 1) {
            json_text::Check(text);
        } else if (kind == 2) {
            // A new empty vector on each pass, so no pass starts with texts from an earlier one.
            std::vector<std::string> texts;
            benchmark::DoNotOptimize(json_text::ParseKeepingTexts(
                text, [](const json_text::MemberPath&) { return false; }, texts));
        } else {
            benchmark::DoNotOptimize(json::parse(text));
        }
    }
    // Throughput is iterations times text length; 100 iterations over 3 000 000 bytes count as 300
    // 000 000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One wrapper per kind, so each kind is reported under a name of its own.
void BM_JsonCompact(benchmark::State& state, Shape shape) { Run(state, shape, 0); }
void BM_JsonCheck(benchmark::State& state, Shape shape) { Run(state, shape, 1); }
void BM_JsonParseKeepingTexts(benchmark::State& state, Shape shape) { Run(state, shape, 2); }
void BM_JsonDocumentParse(benchmark::State& state, Shape shape) { Run(state, shape, 3); }

// Three cases per function: both nested shapes at depths 20000 and 200000, and 100000 flat
// objects. The tenfold step in depth shows whether time stays linear in the text.
#define ZELKO_JSON_BENCH(function)                        \
    BENCHMARK_CAPTURE(function, nested_arrays, kArrays)   \
        ->Arg(20000)                                      \
        ->Arg(200000)                                     \
        ->Unit(benchmark::kMillisecond);                  \
    BENCHMARK_CAPTURE(function, nested_objects, kObjects) \
        ->Arg(20000)                                      \
        ->Arg(200000)                                     \
        ->Unit(benchmark::kMillisecond);                  \
    BENCHMARK_CAPTURE(function, flat_objects, kFlat)->Arg(100000)->Unit(benchmark::kMillisecond)

ZELKO_JSON_BENCH(BM_JsonCompact);
ZELKO_JSON_BENCH(BM_JsonCheck);
ZELKO_JSON_BENCH(BM_JsonParseKeepingTexts);
ZELKO_JSON_BENCH(BM_JsonDocumentParse);

}  // namespace
