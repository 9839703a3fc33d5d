// zelko-local-cloud: the local stand-in for the maker's cloud (see README).

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cloud/local_ca.h"
#include "cloud/local_cloud.h"
#include "outside/iot/iot_info.h"

namespace {

// Issues a device certificate from the CA kept in the data folder's "ca" subfolder and writes the
// certificate, its private key and the CA's own certificate into the output folder, creating that
// folder first; any failure is thrown to main's catch.
int IssueCertificate(const std::filesystem::path& data, const std::string& thing, const std::filesystem::path& out) {
    zelko::cloud::LocalCa ca(data / "ca");
    zelko::cloud::IssuedCertificate issued = ca.IssueDevice(thing);
    std::filesystem::create_directories(out);
    zelko::cloud::WritePrivateFile(out / zelko::shared::iot::kStoreCertificateFile, issued.certificate);
    zelko::cloud::WritePrivateFile(out / zelko::shared::iot::kStorePrivateKeyFile, issued.privateKey);
    zelko::cloud::WritePrivateFile(out / "ca.pem", ca.CertificatePem());
    std::cout << "Certificate for thing " << thing << " written to " << out.string() << "\n";
    return 0;
}

}  // namespace

// Runs in one of two modes: with the issue-certificate subcommand it only writes a certificate and
// returns; otherwise it starts the cloud, reports its ports, waits for a stop signal and then
// stops the cloud.
int main(int argc, char** argv) {
    CLI::App app("zelko-local-cloud: a local broker, device endpoints and admin side on 127.0.0.1");
    std::filesystem::path data = "local-cloud";
    zelko::cloud::LocalCloud::Settings settings;
    std::filesystem::path readyFile;
    app.add_option("--data", data, "Folder of the CA, certificates and broker files (made when missing)");
    app.add_option("--https-port", settings.httpsPort, "Device HTTPS port (0: a free port)");
    app.add_option("--mqtt-port", settings.mqttPort, "Broker port (0: a free port)");
    app.add_option("--admin-port", settings.adminPort, "Admin HTTP port (0: a free port)");
    app.add_option("--consent-port", settings.consentPort, "Consent service HTTP port (0: a free port)");
    app.add_option("--services-port", settings.servicesPort, "Device services HTTPS port (0: a free port)");
    app.add_option("--ready-file", readyFile, "Write the ports as JSON here once everything listens");
    auto* issue = app.add_subcommand("issue-certificate", "Issue a device certificate from the local CA");
    std::string thing;
    std::filesystem::path out;
    issue->add_option("--thing", thing, "Thing name (the certificate's CN)")->required();
    issue->add_option("--out", out, "Folder for certificate.pem, private_key.pem and ca.pem")->required();
    // Lets options of the main command, such as --data, also be given after the subcommand's name.
    issue->fallthrough();
    CLI11_PARSE(app, argc, argv);

    try {
        // Made absolute once, so the folder given to the cloud and written to the ready file does
        // not depend on the working directory.
        data = std::filesystem::absolute(data);
        if (*issue) return IssueCertificate(data, thing, out);

        // Signals are taken by sigwait below, not by whichever thread they land on. A closed terminal's
        // hang-up stops the cloud as Ctrl-C does: its broker, in a group of its own, hears neither.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        // Blocked before the cloud creates any thread, because threads inherit the mask; the
        // signals then stay pending for the sigwait below instead of reaching a server thread.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // Writing to a connection the peer has closed then fails with an error instead of ending
        // the process.
        signal(SIGPIPE, SIG_IGN);

        settings.folder = data;
        zelko::cloud::LocalCloud cloud(settings);
        cloud.Start();
        // Ports are read only after Start, since a setting of 0 means a free port chosen while
        // starting.
        const nlohmann::json ready = {{"https_port", cloud.HttpsPort()},
                                      {"mqtt_port", cloud.MqttPort()},
                                      {"admin_port", cloud.AdminPort()},
                                      {"consent_port", cloud.ConsentPort()},
                                      {"services_port", cloud.ServicesPort()},
                                      {"ca_file", cloud.Ca().CertificateFile().string()},
                                      {"folder", data.string()},
                                      {"pid", static_cast<int>(getpid())}};
        if (!readyFile.empty()) {
            // Written beside the target and then renamed, so a reader polling for the ready file
            // finds either no file or the whole JSON, never half of it.
            const auto temp = readyFile.string() + ".tmp";
            std::ofstream(temp) << ready.dump() << "\n";
            std::filesystem::rename(temp, readyFile);
        }
        std::cout << "zelko-local-cloud ready\n"
                  << "  device HTTPS  https://127.0.0.1:" << cloud.HttpsPort() << "\n"
                  << "  MQTT (TLS)    127.0.0.1:" << cloud.MqttPort() << "\n"
                  << "  admin         http://127.0.0.1:" << cloud.AdminPort() << "\n"
                  << "  consent       http://127.0.0.1:" << cloud.ConsentPort() << "/\n"
                  << "  services      https://127.0.0.1:" << cloud.ServicesPort() << "\n"
                  << "  CA            " << cloud.Ca().CertificateFile().string() << "\n"
                  << "Ctrl-C stops it." << std::endl;
        int received = 0;
        // Blocks until SIGINT, SIGTERM or SIGHUP arrives; which one it was is not used.
        sigwait(&signals, &received);
        std::cout << "Stopping." << std::endl;
        cloud.Stop();
        // Removed after the stop so that a reader does not take the ports of a cloud that no
        // longer listens.
        if (!readyFile.empty()) std::filesystem::remove(readyFile);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zelko-local-cloud: " << e.what() << std::endl;
        return 1;
    }
}
