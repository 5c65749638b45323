// nimbulog-ctl archive as a user runs it: the real program on an archive
// the test writes, and `archive import` against the emulator's history
// ring over a pty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "tests/support/station_fixture.h"

namespace {

using archive::row;

// Rows at 10:41 and 10:42 UTC on 2025-12-22; the second without wind.
constexpr archive::unix_time first_time = 1766400060;

// Every value is metric, chosen so that a conversion shows: 2.54 mm is exactly 0.1 in and 10 m/s
// is 36 km/h. Heat index, apparent temperature, humidex and cloud base stay unset, so exports must
// show them as missing. The expected texts below depend on these numbers.
row seeded(archive::unix_time t) {
    row r;
    r.date_time = t;
    r.barometer = 1013.25;
    r.pressure = 987.6;
    r.in_temp = 21.37;
    r.out_temp = -7.46;
    r.in_humidity = 45;
    r.out_humidity = 87;
    r.wind_speed = 10.0;
    r.wind_gust = 12.5;
    r.wind_dir = 247.5;
    r.rain = 2.54;
    r.rain_rate = 1.27;
    r.dewpoint = -9.47;
    r.windchill = -12.25;
    r.wind_samples = 3;
    r.rain_total = 845.6;
    return r;
}

// Each test gets its own directory, configuration and emulated station, so no archive exists until
// a test seeds or imports one.
class ArchiveCtl : public ::testing::Test {
  protected:
    void SetUp() override {
        // Local time is UTC here, so the printed times are fixed.
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes this process's C library take the new
        // zone up.
        tzset();
        configure("");
    }

    void configure(const std::string &more) {
        dir.write("nimbulog.conf", "SERIAL_DEVICE " + link.slave_path() + "\nARCHIVE_DATABASE " +
                                       archive_path() + "\n" + more);
    }

    // The writer is local, so the archive is closed again before a test starts the program on it.
    void seed() {
        archive::writer w(archive_path());
        w.store(seeded(first_time));
        row calm = seeded(first_time + 60);
        // The wind values are absent, not zero, while the sample count below is a real 0. The CSV
        // must keep the two apart: empty cells for the wind, "0" for windSamples.
        calm.wind_speed = calm.wind_gust = calm.wind_dir = calm.windchill = std::nullopt;
        calm.wind_samples = 0;
        w.store(calm);
    }

    program_result ctl(std::vector<std::string> args) {
        // The program and its configuration go in front of the test's own words, so a test passes
        // only what a user would type after them.
        args.insert(args.begin(), {built_program("nimbulog-ctl"), "-c", dir.file("nimbulog.conf")});
        return run_program(args);
    }

    std::string archive_path() const { return dir.file("archive.sdb"); }

    // The order matters: the link is built on the station, so the station must be declared first,
    // and it is then destroyed last.
    emulator::station station;
    emulator::pty_link link{station};
    temp_dir dir;
};

TEST_F(ArchiveCtl, InfoNamesTheFileRowsTimesSizeAndWhetherTheLoggerWrites) {
    seed();
    program_result r = ctl({"archive", "info"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Values start in column 24, so the blanks in these strings are part of what is checked. For
    // the size only the label is compared, because the number depends on how the database file is
    // laid out.
    EXPECT_NE(r.out.find("file                    " + archive_path() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("rows                    2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("first_time              2025-12-22 10:41\n"), std::string::npos);
    EXPECT_NE(r.out.find("last_time               2025-12-22 10:42\n"), std::string::npos);
    EXPECT_NE(r.out.find("size_bytes              "), std::string::npos);
    // The seeded rows carry fixed times in the past, so the newest one is too old to count as a
    // running logger.
    EXPECT_NE(r.out.find("logger_writing          no\n"), std::string::npos) << r.out;

    // A row of a minute ago: the logger is writing.
    archive::writer(archive_path()).store(seeded(std::time(nullptr) - 60));
    r = ctl({"archive", "info", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"rows\": 3,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"logger_writing\": \"yes\","), std::string::npos) << r.out;
}

TEST_F(ArchiveCtl, ExportPrintsRowsInTheConfiguredUnitsWithTheUnitsNamed) {
    // The four settings cover temperature, wind speed, rain and pressure. Cloud base keeps metres
    // and wind direction degrees, as the header below shows.
    configure("TEMPERATURE F\nWIND_SPEED km/h\nRAIN IN\nPRESSURE INHG\n");
    seed();
    program_result r = ctl({"archive", "export", "--csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole text pins column order, units and rounding together. The outdoor -7.46 C
    // becomes -7.46 * 1.8 + 32 = 18.572 F, and 1013.25 hPa becomes 29.92125558 inHg, cut to ten
    // significant digits.
    EXPECT_EQ(
        r.out,
        "dateTime,time,interval,barometer[inHg],pressure[inHg],inTemp[F],outTemp[F],"
        "inHumidity[%],outHumidity[%],windSpeed[km/h],windGust[km/h],windDir[deg],rain[in],"
        "rainRate[in/h],dewpoint[F],windchill[F],windSamples,rainTotal[in],heatindex[F],appTemp[F],"
        "humidex[F],cloudbase[m]\n"
        "1766400060,2025-12-22T10:41:00+00:00,1,29.92125558,29.16381151,70.466,18.572,45,87,"
        "36,45,247.5,0.1,0.05,14.954,9.95,3,33.29133858,,,,\n"
        "1766400120,2025-12-22T10:42:00+00:00,1,29.92125558,29.16381151,70.466,18.572,45,87,"
        ",,,0.1,0.05,14.954,,0,33.29133858,,,,\n");

    r = ctl({"archive", "export"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("time              barometer[inHg]"), std::string::npos) << r.out;
    // The table rounds for reading, 70.466 F to 70.5 and 18.572 F to 18.6, and shows a missing
    // value as "-" where the CSV leaves the cell empty.
    EXPECT_NE(r.out.find("2025-12-22 10:42         29.92         29.16          70.5          18.6"
                         "            45            87             -             -             -"
                         "          0.10"),
              std::string::npos)
        << r.out;

    // A bound without an offset is local time, here UTC, so it equals 1766400120, the second row's
    // own time; that row must still be included.
    r = ctl({"archive", "export", "--json", "--from", "2025-12-22 10:42"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"units\": {\"barometer\": \"inHg\", \"pressure\": \"inHg\", "
                         "\"inTemp\": \"F\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("1766400060"), std::string::npos) << "--from leaves the first row out";
    // JSON keeps the full double, 29.921255582761464, where the CSV has 29.92125558.
    EXPECT_NE(r.out.find("{\"dateTime\": 1766400120, \"time\": \"2025-12-22T10:42:00+00:00\", "
                         "\"interval\": 1, \"barometer\": 29.921255582761464"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"windSpeed\": null"), std::string::npos);
}

TEST_F(ArchiveCtl, QcListsTheRefusedReadingsInTheConfiguredUnitsWithTheirRules) {
    configure("TEMPERATURE F\n");
    {
        // The inner block closes the writer, and so finishes its work on the database, before the
        // program reads it.
        archive::writer w(archive_path());
        // The reading is given in Celsius and listed as 80 * 1.8 + 32 = 176 F, but the rule is
        // stored text and comes out unconverted, still with its Celsius limits. The pressure below
        // stays in hPa because only the temperature unit is configured.
        w.add_rejection(first_time, "outTemp", 80.0, "range -60..70");
        w.add_rejection(first_time + 60, "pressure", 600.0, "range 850..1100");
        w.store(seeded(first_time));
        w.store(seeded(first_time + 60));
    }
    program_result r = ctl({"archive", "qc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "2025-12-22 10:41  outTemp           176.0 F     range -60..70\n"
              "2025-12-22 10:42  pressure          600.0 hPa   range 850..1100\n");
    r = ctl({"archive", "qc", "--from", "2025-12-22 10:42"});
    EXPECT_EQ(r.out, "2025-12-22 10:42  pressure          600.0 hPa   range 850..1100\n");
    // The bound is one minute before the first refusal. An empty result is said in words, so the
    // output is not blank.
    r = ctl({"archive", "qc", "--to", "2025-12-22 10:40"});
    EXPECT_EQ(r.out, "no refused readings\n");
    // The upper bound equals the first refusal's minute and includes it. JSON gives the bare
    // number 176, where the text list prints 176.0.
    r = ctl({"archive", "qc", "--json", "--to", "2025-12-22 10:41"});
    EXPECT_EQ(r.out,
              "[\n  {\"dateTime\": 1766400060, \"time\": \"2025-12-22 10:41\", \"quantity\": "
              "\"outTemp\", \"value\": 176, \"unit\": \"F\", \"rule\": \"range -60..70\"}\n]\n");
    // Times are the host's local ones, the bounds too.
    setenv("TZ", "Europe/Budapest", 1);
    // Budapest is one hour ahead of UTC in December, so 11:42 is the refusal stored at 10:42 UTC.
    // No tzset is needed here, since the zone matters to the program started next and not to this
    // process.
    r = ctl({"archive", "qc", "--from", "2025-12-22 11:42"});
    EXPECT_EQ(r.out, "2025-12-22 11:42  pressure          600.0 hPa   range 850..1100\n");
}

// The JSON of export and qc whole: the archive's path, which comes from the
// configuration, escaped; export's numbers as the shortest text that reads
// back as the same double, qc's with at most ten significant digits, in
// every size and form.
TEST_F(ArchiveCtl, JsonOutputsEscapeThePathAndKeepEveryNumberForm) {
    // A quote and a backslash must be escaped in JSON, while the two UTF-8 bytes of the accented
    // letter pass through unchanged. The hex escape ends at "v" because that is no hex digit; a
    // letter from a to f there would be taken into it.
    const std::string name = "ar\"ch\\\xc3\xadv.sdb";
    // Written directly, because configure() always names the ordinary archive path.
    dir.write("nimbulog.conf",
              "SERIAL_DEVICE " + link.slave_path() + "\nARCHIVE_DATABASE " + dir.file(name) + "\n");
    {
        archive::writer w(dir.file(name));
        // Fields not named here keep their defaults and must come out as null, windSamples
        // included. The named ones cover the number forms: 0.0001 prints as 1e-04 because that is
        // shorter, 0.1 + 0.2 needs all its 17 digits, and 12345678910.5 stays in plain notation.
        const row r{.date_time = first_time,
                    .barometer = 0.0001,
                    .pressure = 100000,
                    .in_temp = 68.53999999999999,
                    .out_temp = -29.46678891,
                    .in_humidity = 21,
                    .out_humidity = 0.1 + 0.2,
                    .wind_speed = 1.5e-05,
                    .wind_gust = 1e20,
                    .wind_dir = 12345678910.5};
        // Refusals are stored with the minute's row.
        w.add_rejection(first_time, "outTemp", -29.466788909999998, "range -60..70");
        // The same double as wind_dir above, to show the two formats side by side: export prints
        // 12345678910.5, while qc's ten digits give 1.234567891e+10.
        w.add_rejection(first_time, "inTemp", 12345678910.5, "range -60..70");
        w.add_rejection(first_time, "rain", 1.5e-05, "step");
        w.store(r);
    }
    program_result r = ctl({"archive", "export", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "{\n  \"file\": \"" + dir.path() +
            "/ar\\\"ch\\\\\xc3\xadv.sdb\",\n"
            "  \"units\": {\"barometer\": \"hPa\", \"pressure\": \"hPa\", \"inTemp\": \"C\", "
            "\"outTemp\": \"C\", \"inHumidity\": \"%\", \"outHumidity\": \"%\", \"windSpeed\": "
            "\"m/s\", \"windGust\": \"m/s\", \"windDir\": \"deg\", \"rain\": \"mm\", "
            "\"rainRate\": \"mm/h\", \"dewpoint\": \"C\", \"windchill\": \"C\", "
            "\"windSamples\": \"\", \"rainTotal\": \"mm\", \"heatindex\": \"C\", \"appTemp\": "
            "\"C\", \"humidex\": \"C\", \"cloudbase\": \"m\"},\n"
            "  \"rows\": [\n"
            "    {\"dateTime\": 1766400060, \"time\": \"2025-12-22T10:41:00+00:00\", "
            "\"interval\": 1, \"barometer\": 1e-04, \"pressure\": 1e+05, \"inTemp\": "
            "68.53999999999999, \"outTemp\": -29.46678891, \"inHumidity\": 21, "
            "\"outHumidity\": 0.30000000000000004, \"windSpeed\": 1.5e-05, \"windGust\": "
            "1e+20, \"windDir\": 12345678910.5, \"rain\": null, \"rainRate\": null, "
            "\"dewpoint\": null, \"windchill\": null, \"windSamples\": null, \"rainTotal\": "
            "null, \"heatindex\": null, \"appTemp\": null, \"humidex\": null, \"cloudbase\": "
            "null}\n"
            "  ]\n"
            "}\n");

    r = ctl({"archive", "qc", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // All three refusals share one minute, so their order in the output is the order in which they
    // were added. The time here has no offset, unlike the one in the export.
    const std::string at = "{\"dateTime\": 1766400060, \"time\": \"2025-12-22 10:41\", ";
    EXPECT_EQ(r.out, "[\n  " + at +
                         "\"quantity\": \"outTemp\", \"value\": -29.46678891, \"unit\": \"C\", "
                         "\"rule\": \"range -60..70\"},\n  " +
                         at +
                         "\"quantity\": \"inTemp\", \"value\": 1.234567891e+10, \"unit\": \"C\", "
                         "\"rule\": \"range -60..70\"},\n  " +
                         at +
                         "\"quantity\": \"rain\", \"value\": 1.5e-05, \"unit\": \"mm\", "
                         "\"rule\": \"step\"}\n]\n");
}

TEST_F(ArchiveCtl, ExportRangesAreInclusiveAndTakeSeveralTimeForms) {
    seed();
    struct RangeCase {
        std::vector<std::string> words;
        std::vector<archive::unix_time> times;
    };
    // A bare date as --to reaches to the end of that day, so 2025-12-22 keeps both rows and
    // 2025-12-21 none. 10:41:30Z falls between the rows and drops the first. 11:42+01:00 is 10:42
    // UTC, so in the last case both bounds are the same instant and the row on it is still
    // returned.
    const std::vector<RangeCase> cases{
        {{}, {first_time, first_time + 60}},
        {{"--from", "1766400120"}, {first_time + 60}},
        {{"--to", "1766400060"}, {first_time}},
        {{"--to", "2025-12-22"}, {first_time, first_time + 60}},
        {{"--to", "2025-12-21"}, {}},
        {{"--from", "2025-12-22T10:41:30Z"}, {first_time + 60}},
        {{"--from", "2025-12-22 11:42+01:00", "--to", "2025-12-22 10:42:00"}, {first_time + 60}},
    };
    for (const RangeCase &c : cases) {
        std::vector<std::string> args{"archive", "export", "--csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const program_result r = ctl(args);
        std::string expected;
        for (archive::unix_time t : c.times)
            expected.append("\n").append(std::to_string(t)).append(",");
        std::string got;
        // Starts at the newline that ends the header and takes each row's first cell with its
        // comma. With the newline at 10 and the comma at 21, eleven characters from 11 on are
        // copied: ten digits and the comma. The size check stops at the final newline, so an empty
        // range leaves `got` empty.
        for (std::size_t at = r.out.find('\n'); at != std::string::npos && at + 1 < r.out.size();
             at = r.out.find('\n', at + 1))
            got.append("\n").append(r.out, at + 1, r.out.find(',', at) - at);
        EXPECT_EQ(got, expected) << c.words.size();
    }
}

TEST_F(ArchiveCtl, WrongWordsAndAMissingOrTurnedOffArchive) {
    struct UsageCase {
        std::vector<std::string> words;
        const char *problem;
    };
    // No archive has been written at this point, which would by itself give status 1. Status 2
    // therefore shows that the words are judged before the archive is looked for.
    for (const UsageCase &c : std::vector<UsageCase>{
             {{"archive"}, "archive needs info, export, import, qc, records or climate"},
             {{"archive", "qc", "--csv"}, "archive qc has no --csv"},
             {{"archive", "qc", "--from", "soon"}, "cannot read the time 'soon'"},
             {{"archive", "drop"}, "unknown archive argument 'drop'"},
             {{"archive", "export", "--from", "yesterday"}, "cannot read the time 'yesterday'"},
             // Dates and times that do not exist are errors, never another day.
             {{"archive", "export", "--from", "2025-02-31"}, "cannot read the time '2025-02-31'"},
             {{"archive", "export", "--to", "2025-13-01"}, "cannot read the time '2025-13-01'"},
             {{"archive", "export", "--to", "2025-02-29"}, "cannot read the time '2025-02-29'"},
             {{"archive", "export", "--from", "2025-12-22 24:00"},
              "cannot read the time '2025-12-22 24:00'"},
             {{"archive", "export", "--from", "2025-12-22T10:60Z"},
              "cannot read the time '2025-12-22T10:60Z'"},
             {{"archive", "export", "--from", "2025-12-23", "--to", "2025-12-22 10:00"},
              "--from is after --to"},
             {{"archive", "export", "--to"}, "--to needs a time"},
             {{"archive", "info", "--csv"}, "--csv is for archive export only"},
             {{"history", "dump", "--from", "1"}, "unexpected argument '--from'"},
         }) {
        const program_result r = ctl(c.words);
        EXPECT_EQ(r.status, 2) << c.problem;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    }
    // The words are right now and only the file is missing, so the status changes from 2, wrong
    // usage, to 1, a failed command.
    program_result r = ctl({"archive", "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nimbulog-ctl: archive " + archive_path() + ": no such file\n");
    configure("ARCHIVE_DATABASE none\n");
    r = ctl({"archive", "export"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              dir.file("nimbulog.conf") +
                  ":3: ARCHIVE_DATABASE is set twice, on lines 2 and 3; the later line, 3, "
                  "holds\nnimbulog-ctl: the archive is turned off (ARCHIVE_DATABASE none)\n");
}

TEST_F(ArchiveCtl, ExportThatCannotBeWrittenEndsWithStatusOne) {
    seed();
    // A shell runs the command because both cases need redirection: /dev/full refuses each write
    // with ENOSPC, and the second case needs a pipe whose reader has gone.
    const std::string command = built_program("nimbulog-ctl") + " -c " + dir.file("nimbulog.conf") +
                                " archive export --csv";
    // A full disk.
    program_result r = run_program({"/bin/sh", "-c", command + " >/dev/full"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("nimbulog-ctl: cannot write the export: No space left on device"),
              std::string::npos)
        << r.err;
    // A reader that went away: it closes the pipe before the export starts.
    // The export's status is kept in a file.
    r = run_program({"/bin/sh", "-c",
                     "(sleep 0.3; " + command + "; echo $? >" + dir.file("status") +
                         ") | (exec 0<&-; sleep 0.6); cat " + dir.file("status")});
    // A pipeline's own status is that of its last part, so the export's status travels through the
    // file that cat prints. Death by SIGPIPE would leave 141, 128 + 13; a 1 means the program saw
    // the failed write and reported it.
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_NE(r.err.find("nimbulog-ctl: cannot write the export: Broken pipe"), std::string::npos)
        << r.err;
}

// The station's ring: three records a quarter of an hour apart, the latest
// at 10:15 on 2025-12-22 by the station's clock.
void seed_ring(emulator::station &station) {
    // Stores a binary number lowest nibble first: 14 in three nibbles becomes 14, 0, 0.
    auto put = [&](int address, unsigned long value, int nibbles) {
        for (int i = 0; i < nibbles; ++i, value >>= 4)
            station.set_nibble(address + i, static_cast<uint8_t>(value & 0xF));
    };
    const int info = station_map::history_info;
    // The station holds the interval less one, so 14 has to come back as 15 in the imported rows.
    put(info, 14, 3);  // interval 15
    // These are decimal digits, units before tens: 5, 1 is minute 15 and 0, 1 is hour 10.
    station.set_nibbles(info + 6,
                        std::vector<uint8_t>{5, 1, 0, 1, 2, 2, 2, 1, 5, 2});  // 10:15 22.12.25
    // Slots count from 0, so with three records the latest is in slot 2; this number and the count
    // below must change together.
    put(info + 16, 2, 2);                                                     // latest slot
    put(info + 18, 3, 2);                                                     // records
    for (int slot = 0; slot < 3; ++slot) {
        const int at = station_map::history_records + station_map::history_record_nibbles * slot;
        // Two temperatures share one number, each in tenths of a degree above -30 C: 332 is 33.2 -
        // 30 = 3.2 and 515 is 51.5 - 30 = 21.5. The product 332515 fits in five nibbles, which
        // hold up to 1048575.
        put(at, 332 * 1000 + 515, 5);  // 3.2 C outdoor, 21.5 C indoor
        // Packed the same way: indoor humidity 45 in the ten thousands, then the pressure in
        // tenths of a hPa above 1000, so 132 is 1013.2 hPa.
        put(at + 5, 45 * 10000 + 132, 5);
        // Outdoor humidity, 87 %, again with the units digit first.
        station.set_nibbles(at + 10, std::vector<uint8_t>{7, 8});
        // The rain counter goes up one step per record, which gives every record but the oldest a
        // known rainfall.
        put(at + 12, 100 + static_cast<unsigned long>(slot), 3);
    }
}

TEST_F(ArchiveCtl, ImportStoresTheRingOnceWhileTheLoggerIsStopped) {
    seed_ring(station);
    // There is no archive yet, so the whole ring counts as new and the import has to create the
    // file.
    program_result r = ctl({"archive", "import"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 history records newer than the archive's newest row; 3 stored\n");
    // The newest row is now the ring's latest record, so a second run finds nothing later and
    // stores no duplicates.
    r = ctl({"archive", "import"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 history records newer than the archive's newest row; 0 stored\n");
    const std::vector<row> rows = archive::reader(archive_path()).range(0, archive::LATEST);
    // Stops the test here if the count is wrong, since the lines below index into the rows.
    ASSERT_EQ(rows.size(), 3u);
    // 1766398500 is 10:15 UTC, the latest record's time; the oldest of the three lies two
    // intervals of 900 s before it, at 09:45.
    EXPECT_EQ(rows[0].date_time, 1766398500 - 2 * 900);
    EXPECT_EQ(rows[2].date_time, 1766398500);
    EXPECT_EQ(rows[2].interval, 15);
    // The counter went from 101 to 102 between the last two records, and one step is 0.518 mm.
    EXPECT_DOUBLE_EQ(*rows[2].rain, 0.518);
}

}  // namespace
