// /api/climate?month=YYYY-MM|year=YYYY and the same summaries as text,
// /reports/YYYY-MM.txt and /reports/YYYY.txt, from the per-day summaries
// kept in memory.
#include "timekeeping/timekeeping.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

// A month "YYYY-MM" or a year "YYYY"; throws http_error 400 otherwise.
struct period {
    int year = 0;
    int month = 0;  // 0: the whole year
};

// The result's month must be nonzero, because 0 is how year_of marks a whole year and the callers
// choose their summary by that alone.
period month_of(std::string_view text) {
    const std::optional<timekeeping::civil_time> m = timekeeping::parse_month(text);
    if (!m) throw http_error(400, "month '" + std::string(text) + "' is not YYYY-MM");
    return {m->year, m->month};
}

period year_of(std::string_view text) {
    const std::optional<timekeeping::civil_time> y = timekeeping::parse_year(text);
    if (!y) throw http_error(400, "year '" + std::string(text) + "' is not YYYY");
    return {y->year, 0};
}

// Runs `make` on the day book, with a period without rows as 404.
template <class Make>
auto summarise(site &s, Make make) {
    // The catching up comes first, so that `make` sees a book that already takes in what this
    // reader found. Both run inside the reader's callback.
    return s.archive.with_reader([&](archive::reader &r) {
        s.hours.catch_up(r);
        return s.hours.with_days([&](const climate::day_book &book) {
            try {
                return make(book);
            } catch (const climate::no_rows &e) {
                // The climate exceptions are translated here, because the API wrapper turns only
                // http_error and unavailable into their own answers: no rows becomes 404 and a bad
                // setting 503.
                throw http_error(404, e.what());
            } catch (const climate::bad_setting &e) {
                throw unavailable(e.what());
            }
        });
    });
}

}  // namespace

json climate_json(site &s, const query &q) {
    q.allow({"month", "year"});
    const parameter month = q.get("month"), year = q.get("year");
    // Equal means both were given or neither was, and each is refused. Past this line exactly one
    // is set, so testing `month` alone is enough below.
    if (month.has_value() == year.has_value())
        throw http_error(400, "give either month=YYYY-MM or year=YYYY");
    const period p = month ? month_of(*month) : year_of(*year);
    return summarise(s, [&](const climate::day_book &book) {
        return p.month ? climate::month_json(book, p.year, p.month, s.config)
                       : climate::year_json(book, p.year, s.config);
    });
}

std::string report_text(site &s, std::string_view path) {
    constexpr std::string_view prefix = "/reports/", suffix = ".txt";
    if (!path.starts_with(prefix) || !path.ends_with(suffix))
        throw http_error(404, "no such report");
    // The prefix ends in "/" and the suffix holds none, so they cannot overlap and the subtraction
    // cannot wrap. For "/reports/2024-03.txt" it is 20 - 9 - 4 = 7, the name "2024-03".
    const std::string_view name =
        path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Any length other than 4 goes to month_of, so an empty or odd name gets its 400 about
    // YYYY-MM.
    const period p = name.size() == 4 ? year_of(name) : month_of(name);
    return summarise(s, [&](const climate::day_book &book) {
        return p.month ? climate::month_text(book, p.year, p.month, s.config)
                       : climate::year_text(book, p.year, s.config);
    });
}

}  // namespace web::detail
