// Requests built from the table of networks, and answers judged by it.
#include <algorithm>

#include "ctl/upload.h"
#include "nimbulog/version.h"
#include "rw2300/units.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"

namespace upload {

namespace {

// What stands for a secret in a shown text.
constexpr const char *MASK = "****";
// The longest answer quoted in a message.
constexpr std::size_t WORDS_SHOWN_CHARS = 200;
constexpr double FAHRENHEIT = 1.0;
constexpr double PASCALS_PER_HECTOPASCAL = 100.0;

// An empty result means the row holds no such value, and the field is then left out. The switch
// has no default, so a compiler can warn of a source added without a case; the return after it
// serves only a value outside the enum.
std::optional<double> value_of(const observation &obs, source from) {
    const archive::row &r = obs.row;
    switch (from) {
        case source::out_temp:
            return r.out_temp;
        case source::out_humidity:
            return r.out_humidity;
        case source::dewpoint:
            return r.dewpoint;
        case source::wind_speed:
            return r.wind_speed;
        case source::wind_gust:
            return r.wind_gust;
        case source::wind_dir:
            return r.wind_dir;
        case source::rain_hour:
            return obs.rain_hour;
        case source::rain_today:
            return obs.rain_today;
        case source::barometer:
            return r.barometer;
        case source::in_temp:
            return r.in_temp;
        case source::in_humidity:
            return r.in_humidity;
    }
    return std::nullopt;
}

// `v` must be in the archive's units, since no case looks at where it came from. A new unit needs
// a case here, or the value goes out unconverted.
double converted(double v, unit to) {
    switch (to) {
        case unit::same:
            return v;
        case unit::fahrenheit:
            return units::temperature(v, static_cast<int>(FAHRENHEIT));
        case unit::miles_per_hour:
            return units::wind(v, units::miles_per_hour_unit.value);
        case unit::inches:
            return units::rain(v, units::inches_unit.value);
        case unit::inches_of_mercury:
            // Divided, because the constant is the hPa in one inch of mercury: 1013.25 hPa gives
            // about 29.92.
            return v / units::inches_of_mercury_unit.value;
        case unit::pascals:
            return v * PASCALS_PER_HECTOPASCAL;
    }
    return v;
}

std::string time_text(unix_time t, time_format format) {
    // A row at 2026-03-01 12:34:00 UTC gives "1772368440".
    if (format == time_format::unix_seconds) return std::to_string(t);
    // "2026-03-01T12:34:00Z" as the networks write it: "2026-03-01 12:34:00".
    std::string text = timekeeping::format_utc(t);
    std::replace(text.begin(), text.end(), 'T', ' ');
    // back() must not be called on an empty string, hence the first test.
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text;
}

void replace_all(std::string &text, const std::string &secret) {
    // An empty text is found at position 0 every time, so without this the loop below would never
    // end.
    if (secret.empty()) return;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
        text.replace(at, secret.size(), MASK);
}

// The first line of `body`.
std::string first_line(const std::string &body) {
    // Blank lines and spaces before the first words are skipped: "\r\n success\r\nmore" gives
    // "success".
    const std::size_t start = body.find_first_not_of("\r\n \t");
    if (start == std::string::npos) return "";
    // With no line end after `start`, npos minus `start` is still longer than what is left, so
    // substr() takes the rest of the body.
    return body.substr(start, body.find_first_of("\r\n", start) - start);
}

// Both texts are lowered in copies, so the table may write its refusals in any letter case.
bool holds(const std::string &text, const char *part) {
    std::string lower = text, wanted = part;
    // Looping over pointers changes the two strings themselves. The lambda takes an unsigned char
    // because tolower() is undefined for the negative values a plain char may hold.
    for (std::string *s : {&lower, &wanted})
        std::transform(s->begin(), s->end(), s->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(wanted) != std::string::npos;
}

// The readings of a CWOP report, from the archive's units.
ctl::service_readings aprs_readings(const observation &obs) {
    const archive::row &r = obs.row;
    // A reading the row lacks stays absent, so it is not reported as 0 or as 32 °F.
    const auto to = [](const std::optional<double> &v, unit u) -> ctl::maybe {
        return v ? ctl::maybe(converted(*v, u)) : std::nullopt;
    };
    ctl::service_readings out;
    out.temperature_f = to(r.out_temp, unit::fahrenheit);
    out.humidity = r.out_humidity;
    out.dewpoint_f = to(r.dewpoint, unit::fahrenheit);
    out.wind_mph = to(r.wind_speed, unit::miles_per_hour);
    out.gust_mph = to(r.wind_gust, unit::miles_per_hour);
    out.wind_direction = r.wind_dir;
    out.rain_1h_in = to(obs.rain_hour, unit::inches);
    // The 24 hours up to the row, not `rain_today`, which starts again at local midnight.
    out.rain_24h_in = to(obs.rain_day, unit::inches);
    out.pressure_hpa = r.barometer;
    out.temperature_indoor_f = to(r.in_temp, unit::fahrenheit);
    out.humidity_indoor = r.in_humidity;
    return out;
}

}  // namespace

observation observation_of(archive::reader &source, const archive::row &r) {
    const archive::column *rain = archive::find_column("rain");
    const unix_time t = r.date_time;
    observation obs{r, std::nullopt, std::nullopt, std::nullopt};
    // A row's time is the end of its interval, so a row at midnight holds
    // the day before's last minute.
    obs.rain_hour = source.sum(*rain, t - timekeeping::SECONDS_PER_HOUR + 1, t);
    // A row stamped 00:00:00 is looked up by 23:59:59, so it sums the whole day that has just
    // ended. The + 1 leaves out the row stamped at that day's own first midnight, whose rain fell
    // the day before.
    obs.rain_today = source.sum(*rain, timekeeping::local_day_of(t - 1).first + 1, t);
    // A rolling span that only the CWOP report takes; value_of() has no source for it.
    obs.rain_day = source.sum(*rain, t - timekeeping::SECONDS_PER_DAY + 1, t);
    return obs;
}

request request_for(const network &net, const config_record &config, const observation &obs) {
    if (net.how == transport::aprs) {
        const std::string report = ctl::citizen_weather_report(
            config, aprs_readings(obs), static_cast<std::time_t>(obs.row.date_time));
        // The table marks no part of the CWOP account as secret, so the report is shown just as it
        // is sent.
        return {report, report};
    }
    std::string url = net.endpoint(config);
    std::string query = net.fixed_query;
    // Only the value is encoded, so parameter names in the table must already be fit for a URL.
    const auto add = [&query](const std::string &name, const std::string &value) {
        query += (query.empty() ? "" : "&") + name + "=" + ctl::url_encode(value);
    };
    for (const credential &part : net.account) {
        // A part without a parameter becomes a step of the path. An endpoint ending in /update or
        // in /update/ gives /update/KEY alike.
        if (part.parameter)
            add(part.parameter, part.value(config));
        else
            url +=
                (url.empty() || url.back() != '/' ? "/" : "") + ctl::url_encode(part.value(config));
    }
    add(net.time_parameter, time_text(obs.row.date_time, net.time));
    // The test is whether there is a value, not what it is, so a reading of 0 is sent. An outdoor
    // 21.5 °C becomes tempf=70.7.
    for (const field &f : net.fields)
        if (const std::optional<double> v = value_of(obs, f.from))
            add(f.name, ctl::fixed_text(converted(*v, f.to), f.decimals));
    if (net.software_type) add("softwaretype", std::string("nimbulog ") + NIMBULOG_VERSION);
    // Joined last, when the path has its account steps. The endpoint setting must not bring a
    // query of its own, as the "?" is always added.
    url += "?" + query;
    return {url, masked(net, config, url)};
}

std::string masked(const network &net, const config_record &config, std::string text) {
    for (const credential &part : net.account) {
        if (!part.secret) continue;
        const std::string secret = part.value(config);
        // Both forms are needed: a key a&b stands in the URL as a%26b, while an answer may quote
        // it plainly.
        replace_all(text, secret);
        replace_all(text, ctl::url_encode(secret));
    }
    // Line breaks in an answer would split a message over several lines. Without the cast, bytes
    // of 0x80 and above would be negative where char is signed, and UTF-8 text would turn into
    // question marks.
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// The order of the tests matters: a transport failure has no status to judge, and a refusal is
// looked for before other bad statuses because failed() gives it a longer pause.
verdict judge(const network &net, const answer &a) {
    if (!a.failure.empty()) return verdict::failed;
    if (a.status == 401 || a.status == 403) return verdict::refused;
    const std::string line = first_line(a.body);
    for (const char *refusal : net.refusal_texts)
        if (holds(line, refusal)) return verdict::refused;
    if (a.status < 200 || a.status > 299) return verdict::failed;
    // The body must begin with the text in the same letter case, after any leading blanks. Where
    // the table has none, a 2xx status is enough.
    if (net.success_text && line.rfind(net.success_text, 0) != 0) return verdict::failed;
    return verdict::delivered;
}

// Gives "HTTP 500: Server error", or just "HTTP 500" for an empty body. The result goes both to
// the messages and to the database's last error.
std::string answer_words(const network &net, const config_record &config, const answer &a) {
    std::string words = a.failure;
    if (words.empty()) {
        const std::string line = first_line(a.body);
        words = "HTTP " + std::to_string(a.status) + (line.empty() ? "" : ": " + line);
    }
    // Masked before it is cut, so no part of a secret is left at the end.
    words = masked(net, config, words);
    // The limit counts bytes, and with the dots the result is at most 203 long.
    if (words.size() > WORDS_SHOWN_CHARS) words = words.substr(0, WORDS_SHOWN_CHARS) + "...";
    return words;
}

}  // namespace upload
