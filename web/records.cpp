// /api/records: the records of today, yesterday, this month, this year and
// all time, from the per-day summaries kept in memory.
#include "linux2300/platform_time.h"
#include "web/web_internal.h"

namespace web::detail {

json records_json(site &s, const query &q) {
    q.allow({"at"});
    const parameter at = q.get("at");
    const unix_time now = at ? parse_time(*at, "at") : platform::wall_clock();
    return s.archive.with_reader([&](archive::reader &r) {
        s.hours.catch_up(r);
        return s.hours.with_days([&](const climate::day_book &book) {
            return climate::records_json(book, now, s.config);
        });
    });
}

}  // namespace web::detail
