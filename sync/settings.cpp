// PGSQL_CONNECT taken apart, the bounds every connection gets, keeping
// passwords out of messages, and the pauses between attempts.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "sync/pg_internal.h"

namespace pgsync::detail {

namespace {

// What a connection gets where PGSQL_CONNECT says nothing: connecting and
// every statement are bounded, and a dead network is noticed within about
// a minute (keep-alive probes after 30 s of silence, every 10 s, 3 of them).
struct added_setting {
    const char *keyword;
    std::string value;
};

const std::vector<added_setting> &added_settings() {
    static const std::vector<added_setting> settings{
        {"connect_timeout", std::to_string(CONNECT_TIMEOUT_S)},
        {"tcp_user_timeout", std::to_string(TCP_USER_TIMEOUT_MS)},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"fallback_application_name", PROGRAM},
    };
    return settings;
}

constexpr std::string_view statement_timeout_option = "statement_timeout";

std::string statement_timeout_setting() {
    return "-c " + std::string(statement_timeout_option) + "=" +
           std::to_string(STATEMENT_TIMEOUT_MS);
}

using options_list = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

bool is_keyword(std::string_view word) {
    const options_list defaults(PQconndefaults(), PQconninfoFree);
    for (const PQconninfoOption *o = defaults.get(); o && o->keyword; ++o)
        if (word == o->keyword) return true;
    return false;
}

// libpq's reason for refusing a connection string quotes parts of it, and
// a part may be the password (a URI quotes itself whole).  Only quoted
// option names and punctuation ("=") are kept.
std::string without_quoted_text(std::string_view reason) {
    std::string kept;
    while (!reason.empty()) {
        const std::size_t open = reason.find('"');
        const std::size_t close =
            open == std::string_view::npos ? open : reason.find('"', open + 1);
        if (close == std::string_view::npos) {
            kept += reason;
            break;
        }
        const std::string_view quoted = reason.substr(open + 1, close - open - 1);
        kept += reason.substr(0, open + 1);
        const bool punctuation = std::none_of(quoted.begin(), quoted.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        });
        kept += punctuation || is_keyword(quoted) ? quoted : "...";
        kept += '"';
        reason.remove_prefix(close + 1);
    }
    return kept;
}

[[noreturn]] void refuse(const config_record &config, const char *reason) {
    std::string where = "PGSQL_CONNECT";
    if (config.config_file[0]) where += std::string(" in ") + config.config_file;
    throw error(where + " is not a libpq connection string: " +
                redact(without_quoted_text(reason ? reason : "out of memory"), {}));
}

void add_missing_bounds(connection_settings &settings) {
    const auto &keywords = settings.keywords;
    for (const added_setting &added : added_settings()) {
        if (std::find(keywords.begin(), keywords.end(), added.keyword) != keywords.end()) continue;
        settings.keywords.push_back(added.keyword);
        settings.values.push_back(added.value);
    }
    const auto options = std::find(keywords.begin(), keywords.end(), "options");
    if (options == keywords.end()) {
        settings.keywords.push_back("options");
        settings.values.push_back(statement_timeout_setting());
        return;
    }
    std::string &value = settings.values[static_cast<std::size_t>(options - keywords.begin())];
    if (value.find(statement_timeout_option) == std::string::npos)
        value.append(" ").append(statement_timeout_setting());
}

}  // namespace

connection_settings parse_connection(const config_record &config) {
    char *reason = nullptr;
    const options_list parsed(PQconninfoParse(config.pgsql_connect, &reason), PQconninfoFree);
    if (!parsed) {
        const std::string text = reason ? reason : "out of memory";
        PQfreemem(reason);
        refuse(config, text.c_str());
    }
    connection_settings settings;
    for (const PQconninfoOption *o = parsed.get(); o->keyword; ++o) {
        if (!o->val) continue;
        settings.keywords.emplace_back(o->keyword);
        settings.values.emplace_back(o->val);
        if (std::string_view(o->keyword).find("password") != std::string_view::npos && o->val[0])
            settings.secrets.emplace_back(o->val);
    }
    add_missing_bounds(settings);
    return settings;
}

std::string redact(std::string text, const std::vector<std::string> &secrets) {
    for (const std::string &secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at))
            text.replace(at, secret.size(), "*****");
    }
    // libpq ends its messages with a line end and continues them on lines
    // of their own; a message here is one line.
    std::string line;
    for (char c : text) {
        const bool space = c == '\n' || c == '\t' || c == ' ';
        if (space && (line.empty() || line.back() == ' ')) continue;
        line += space ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace pgsync::detail
