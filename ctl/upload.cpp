// `upload wu` and `upload cwop`: the logger's latest readings to Weather
// Underground or to the Citizen Weather Observer Program.
//
// The logger holds the station's line for as long as it runs, so an upload
// never opens it: it takes the readings from the files the logger rewrites
// every minute (upload_files.cpp), and refuses when they are missing or
// stale.  The services' texts are made in upload_texts.cpp; this file sends
// them.
#include "ctl/upload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ctl/ctl.h"
#include "ctl/upload_internal.h"
#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"
#include "linux2300/senders.h"

namespace ctl {

namespace {

using namespace upload_detail;

// Room for the status line, the header and the start of the body.
constexpr std::size_t REPLY_KEPT_BYTES = 4096;
// Longest answer printed.
constexpr std::size_t ANSWER_SHOWN_CHARS = 200;

// Replaces every occurrence of `secret` in `text` with the mask.
void mask_secret(std::string &text, const std::string &secret) {
    if (secret.empty()) return;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
        text.replace(at, secret.size(), MASK);
}

// Masks the longest end of `text` that begins `secret`: what is left of a
// secret that was cut off there.
void mask_cut_secret(std::string &text, const std::string &secret) {
    for (std::size_t n = std::min(secret.size(), text.size()); n > 0; --n) {
        if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
            text.replace(text.size() - n, n, MASK);
            return;
        }
    }
}

// The answer as it may be printed: the password masked in case the service
// echoes the request (before the answer is cut, so no part of it shows),
// cut short, and controls as "?".  `cut_before` says that the answer may
// already have been cut at the end of the kept reply.
std::string printable_answer(std::string answer, const config_record &config, bool cut_before) {
    const std::string password = field_text(config.weather_underground_password);
    const std::string secrets[] = {password, url_encode(password)};
    for (const std::string &secret : secrets) mask_secret(answer, secret);
    bool cut = cut_before;
    if (answer.size() > ANSWER_SHOWN_CHARS) {
        answer.resize(ANSWER_SHOWN_CHARS);
        cut = true;
    }
    if (cut)
        for (const std::string &secret : secrets) mask_cut_secret(answer, secret);
    for (char &c : answer)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return answer;
}

std::string where(const char *host, int port) {
    return std::string(host) + " port " + std::to_string(port);
}

int upload_weather_underground(const config_record &config, const service_readings &readings,
                               const upload_route &route, bool dry_run) {
    const std::string target = weather_underground_target(config, readings);
    const std::string host = where(route.weather_underground_host, route.weather_underground_port);
    std::printf("request: %s\n", masked_target(target).c_str());
    if (dry_run) {
        std::printf("dry run: not sent to %s\n", host.c_str());
        return 0;
    }
    std::fflush(stdout);
    char reply[REPLY_KEPT_BYTES];
    if (http_request_to(route.weather_underground_host, route.weather_underground_port,
                        target.c_str(), route.timeout_ms, reply, sizeof reply,
                        route.deadline_seconds) != 0) {
        std::fprintf(stderr, "%s: Weather Underground was not reached at %s\n", PROGRAM,
                     host.c_str());
        return 1;
    }
    const std::optional<std::string> answer = service_answer(reply);
    if (!answer) {
        std::fprintf(stderr, "%s: Weather Underground sent no answer from %s\n", PROGRAM,
                     host.c_str());
        return 1;
    }
    const bool reply_full = std::strlen(reply) + 1 == sizeof reply;
    std::printf("answer: %s\n", printable_answer(*answer, config, reply_full).c_str());
    if (*answer != "success") {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: Weather Underground did not take the readings\n", PROGRAM);
        return 1;
    }
    return 0;
}

int upload_citizen_weather(const config_record &config, const service_readings &readings,
                           std::time_t now, const upload_route &route, bool dry_run) {
    const std::string report = citizen_weather_report(config, readings, now);
    const std::string servers = aprs_server_list(config);
    std::printf("report: %s\n", report.c_str());
    if (dry_run) {
        char login[net::BUFFER_SIZE];
        net::aprs_login_line(&config, login, sizeof login);
        std::printf("login: %s", login);
        std::printf("dry run: not sent to the first of %s that takes it\n", servers.c_str());
        return 0;
    }
    std::fflush(stdout);
    if (citizen_weather_send_to(&config, report.c_str(), route.timeout_ms) != 0) {
        std::fprintf(stderr, "%s: no APRS-IS server took the report (%s)\n", PROGRAM,
                     servers.c_str());
        return 1;
    }
    std::printf("sent\n");
    return 0;
}

// Why an upload with a placeholder identity is refused, naming the file to
// change.
void report_placeholder(const config_record &config, const std::string &key) {
    const std::string file = field_text(config.config_file);
    std::fprintf(
        stderr, "%s: %s still holds its placeholder: set your own in %s; nothing was sent\n",
        PROGRAM, key.c_str(), file.empty() ? "a configuration file (none was read)" : file.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------

upload_route service_route() { return {WEATHER_UNDERGROUND_HOST, net::HTTP_PORT, net::TIMEOUT_MS}; }

std::string placeholder_setting(const config_record &config, const std::string &service) {
    for (const placeholder_identity &identity : PLACEHOLDER_IDENTITIES)
        if (service == identity.service && identity.value(config) == identity.placeholder)
            return identity.key;
    return "";
}

std::string aprs_server_list(const config_record &config) {
    const int count = std::clamp(config.aprs_server_count, 0, MAX_APRS_HOSTS);
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? ", " : "") + where(field_text(config.aprs_servers[i].name).c_str(),
                                        config.aprs_servers[i].port & 0xFFFF);
    return list.empty() ? "no server" : list;
}

int upload(const config_record &config, const std::string &service, const std::string &directory,
           std::time_t now, const upload_route &route, bool dry_run) {
    if (const std::string key = placeholder_setting(config, service); !key.empty()) {
        report_placeholder(config, key);
        return 1;
    }
    logger_readings raw;
    if (const std::string problem = read_logger_files(directory, now, &raw); !problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
        return 1;
    }
    leave_out_refused(config, now, &raw);
    const service_readings readings = to_service_units(raw, config);
    if (service == "wu") return upload_weather_underground(config, readings, route, dry_run);
    return upload_citizen_weather(config, readings, now, route, dry_run);
}

// ---------------------------------------------------------------------------
// The command

std::string check_upload(const invocation &inv) {
    if (inv.format != output_format::text) return "upload prints no report";
    if (inv.args.size() != 1 || (inv.args[0] != "wu" && inv.args[0] != "cwop"))
        return "upload needs wu or cwop";
    return "";
}

int run_upload(station_fd, const config_record &config, const invocation &inv) {
    return upload(config, inv.args[0], field_text(config.output_directory), platform::wall_clock(),
                  service_route(), inv.dry_run);
}

}  // namespace ctl
