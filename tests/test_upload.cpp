// `nimbulog-ctl upload wu|cwop`: the request target and the report line
// built from seeded logger files, the refusal of missing, stale and planted
// files and of placeholder identities, dry runs, and whole uploads against
// servers this test runs on 127.0.0.1 (silent, resetting, trickling and
// echoing ones among them).  No output of an upload may show the Weather
// Underground password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ctl/upload.h"
#include "linux2300/net_internal.h"
#include "rw2300/output_files.h"
#include "tests/support/fake_time.h"
#include "tests/support/loopback.h"
#include "tests/support/station_fixture.h"

namespace {

using testing::HasSubstr;

// 2026-03-07 14:05:09 UTC: reports are stamped "@071405z".
constexpr std::time_t NOW = 1772892309;

// The ampersand and the blank would break the query if sent raw, so the encoded form differs from
// the plain one. Both forms contain "secret", which run_upload also searches for to catch a
// partial leak.
const std::string PASSWORD = "wu&secret 7731";
const std::string PASSWORD_ENCODED = "wu%26secret%207731";
// Ends right after "PASSWORD=", so that a test can append either the encoded password or the mask.
const std::string WU_START =
    "/weatherstation/updateweatherstation.php?action=updateraw&ID=IHAMBURG17&PASSWORD=";
const std::string SOFTWARE = "&softwaretype=nimbulog%201.10";

constexpr int EXCHANGE_TIMEOUT_MS = 2000;
// For the APRS tests, where a server that sends no greeting has to be waited out.
constexpr int SHORT_TIMEOUT_MS = 300;
// Longer than the clients' time-outs, so that in an exchange the client gives up before the server
// does.
constexpr int SERVER_WAIT_MS = 5000;
constexpr int TRICKLE_PAUSE_MS = 10;

// A line left out of its file altogether.
const std::string ABSENT = "<absent>";

// The values of the logger's files, as text; the defaults are a plain
// metric minute.
struct logger_values {
    // Texts rather than numbers, so that a case can also hold an empty value, "1,27" or ABSENT.
    // Through the default initialisers a case names just the fields in which it differs.
    std::string t_in = "21.4", rh_in = "45", p_abs = "987.6000", p_rel = "1013.2000";
    std::string t_out = "-7.5", rh_out = "87";
    std::string r_1h = "1.27", r_24h = "12.34", r_total = "845.60";
    std::string avg = "5", gust = "9", dir = "225", samples = "31";
};

// An empty value still writes its line, as "key=", while ABSENT drops the line. The pairs hold
// references, so the list must be built within the call, as seed does.
std::string lines(std::initializer_list<std::pair<const char *, const std::string &>> pairs) {
    std::string text;
    for (const auto &[key, value] : pairs)
        if (value != ABSENT) text += std::string(key) + "=" + value + "\n";
    return text;
}

// Ages count back from the fixed NOW, not from the real clock: 30 gives NOW - 30, and a negative
// age a file dated in the future. Access and modification time are both set.
void set_age(const temp_dir &dir, const char *name, long seconds) {
    const timespec times[2] = {{NOW - seconds, 0}, {NOW - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
}

// A reference to the program's own list of names, so seed ages whatever files that list holds.
constexpr const auto &LOGGER_FILES = output_files::names;

// The five files as the logger leaves them, written half a minute before NOW.
void seed(const temp_dir &dir, const logger_values &v) {
    dir.write("indoor.dat", lines({{"Belso_homerseklet", v.t_in},
                                   {"Belso_paratartalom", v.rh_in},
                                   {"Abszolut_legnyomas", v.p_abs},
                                   {"Relativ_legnyomas", v.p_rel}}));
    dir.write("outdoor.dat",
              lines({{"Kulso_homerseklet", v.t_out}, {"Relativ_paratartalom", v.rh_out}}));
    dir.write(
        "rain.dat",
        lines({{"Csapadek_1h", v.r_1h}, {"Csapadek_24h", v.r_24h}, {"Csapadek_total", v.r_total}}));
    // The last line has a comma in its key and two numbers as its value, so the reader must get
    // past it without taking it for a reading.
    dir.write("wind.dat", lines({{"Atlagos_szelero", v.avg},
                                 {"Max_szellokes", v.gust},
                                 {"Atlagos_szelirany", v.dir},
                                 {"Meresek_szama", v.samples}}) +
                              "Xv,Yv=-0.7,-0.7\n");
    // Fixed text that disagrees with wind.dat on purpose of the check: its szelero of 5.3 m/s
    // would give 11.9 mph, yet the targets expect 11.2, from the 5 in wind.dat. The readings
    // therefore come from the other four files.
    dir.write("upload.dat",
              "&inhom=21.4&inrh=45&p=1013.2&ap=987.6&hom=-7.5&rh=87&szelero=5.3"
              "&szelirany=225&csap1h=1.3&csap=12.3&csaptotal=845.6&szellokes=5.3");
    // Has to come after the writes, since each write stamps its file with the real time.
    for (const char *name : LOGGER_FILES) set_age(dir, name, 30);
}

// Identities as a user sets them: uploads refuse the placeholders.
const std::string IDENTITIES = "WEATHER_UNDERGROUND_ID IHAMBURG17\nCITIZEN_WEATHER_ID EW4711\n";

// The configuration as the reader leaves it from `settings`, with the test
// station's identities and password.
config_record configured(const temp_dir &dir, const std::string &settings) {
    // The settings come last because a later line overrides an earlier one: a case that gives
    // CITIZEN_WEATHER_ID DW1234 replaces the EW4711 of IDENTITIES.
    dir.write("nimbulog.conf", IDENTITIES + "WEATHER_UNDERGROUND_PASSWORD " + PASSWORD + "\n" +
                                   "ARCHIVE_DATABASE " + dir.file("archive.sdb") + "\n" + settings);
    config_record config{};
    // EXPECT, not ASSERT: an ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_EQ(get_configuration(&config, dir.file("nimbulog.conf").c_str()), 0);
    // The reader takes no blanks in a value; the password has one.
    std::snprintf(config.weather_underground_password, sizeof config.weather_underground_password,
                  "%s", PASSWORD.c_str());
    return config;
}

std::string wu_target(const std::string &readings) {
    return WU_START + PASSWORD_ENCODED + "&dateutc=now" + readings + SOFTWARE;
}

TEST(UploadTexts, TargetAndReportFromTheLoggerFilesInEveryUnit) {
    const std::string metric = "TEMPERATURE C\nWIND_SPEED m/s\nRAIN mm\nPRESSURE hPa\n";
    const struct {
        const char *name;
        std::string settings;
        const char *station_id;  // set in the record, blanks and all; nullptr: the default
        logger_values values;
        // A value that cannot be read is left out of the target and becomes dots in the report.
        // "1,27" is refused whole, not read as 1, and a negative average drops gust and direction
        // too, although those two lines hold valid numbers.
        std::string target;
        // Fixed-width fields bring special forms: 100 % humidity is h00, -5.1 F is t-05, 998.4 hPa
        // is b09984. Values that round to zero lose their sign, as -0.04 F, sent as 0.0 and t000.
        std::string report;
    } cases[] = {
        {"metric",
         metric,
         nullptr,
         {},
         wu_target("&tempf=18.5&humidity=87&dewptf=14.9&windspeedmph=11.2&windgustmph=20.1"
                   "&winddir=225&rainin=0.05&baromin=29.920&indoortempf=70.5&indoorhumidity=45"),
         "EW4711>APRS,TCPIP*:@071405z5540.12N/01224.60E_225/011g020t019r005p049h87b10132"},
        {"imperial, -0.4 F, 100 %",
         "TEMPERATURE F\nWIND_SPEED MPH\nRAIN IN\nPRESSURE INHG\nCITIZEN_WEATHER_ID DW1234\n"
         "CITIZEN_WEATHER_LATITUDE 4903.50N\nCITIZEN_WEATHER_LONGITUDE 07201.75W\n",
         nullptr,
         {.t_in = "68.0",
          .rh_in = "40",
          .p_rel = "29.9200",
          .t_out = "-0.4",
          .rh_out = "100",
          .r_1h = "0.05",
          .r_24h = "1.10",
          .avg = "12",
          .gust = "25",
          .dir = "0"},
         wu_target("&tempf=-0.4&humidity=100&dewptf=-0.4&windspeedmph=12.0&windgustmph=25.0"
                   "&winddir=0&rainin=0.05&baromin=29.920&indoortempf=68.0&indoorhumidity=40"),
         "DW1234>APRS,TCPIP*:@071405z4903.50N/07201.75W_000/012g025t000r005p110h00b10132"},
        {"km/h, -20.6 C, low pressure, ID to encode",
         "WIND_SPEED km/h\n",
         "MY STATION&1/\xC3\xA4",
         {.t_in = "19.0",
          .rh_in = "52",
          .p_rel = "998.4000",
          .t_out = "-20.6",
          .rh_out = "55",
          .r_1h = "0.00",
          .r_24h = "0.52",
          .avg = "18",
          .gust = "36",
          .dir = "338"},
         "/weatherstation/updateweatherstation.php?action=updateraw&ID=MY%20STATION%261%2F%C3%A4"
         "&PASSWORD=" +
             PASSWORD_ENCODED +
             "&dateutc=now&tempf=-5.1&humidity=55&dewptf=-18.7&windspeedmph=11.2"
             "&windgustmph=22.4&winddir=338&rainin=0.00&baromin=29.483&indoortempf=66.2"
             "&indoorhumidity=52" +
             SOFTWARE,
         "EW4711>APRS,TCPIP*:@071405z5540.12N/01224.60E_338/011g022t-05r000p002h55b09984"},
        {"missing values: no wind samples, empty, unreadable and absent lines",
         metric,
         nullptr,
         {.t_in = ABSENT, .rh_out = "", .r_1h = "1,27", .avg = "-5", .gust = "0", .dir = "0"},
         wu_target("&tempf=18.5&baromin=29.920&indoorhumidity=45"),
         "EW4711>APRS,TCPIP*:@071405z5540.12N/01224.60E_.../...g...t019r...p049h..b10132"},
        {"invalid wind readings, -0.04 F",
         metric,
         nullptr,
         {.t_out = "-17.8", .avg = "-1", .gust = "0", .dir = "0"},
         wu_target("&tempf=0.0&humidity=87&dewptf=-3.4&rainin=0.05&baromin=29.920"
                   "&indoortempf=70.5&indoorhumidity=45"),
         "EW4711>APRS,TCPIP*:@071405z5540.12N/01224.60E_.../...g...t000r005p049h87b10132"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        seed(dir, c.values);
        config_record config = configured(dir, c.settings);
        // Every byte outside the plain characters is encoded by itself: the blank becomes %20, &
        // becomes %26, / becomes %2F, and the two bytes of the last letter %C3%A4.
        if (c.station_id)
            std::snprintf(config.weather_underground_id, sizeof config.weather_underground_id, "%s",
                          c.station_id);
        ctl::logger_readings raw;
        // An empty result means success; otherwise it is the text of the problem. ASSERT, since
        // readings that were not filled in would make the comparisons below meaningless.
        ASSERT_EQ(ctl::read_logger_files(dir.path(), NOW, &raw), "");
        // Units are converted once here, and both texts are built from the same result, so they
        // cannot disagree about a reading.
        const ctl::service_readings readings = ctl::to_service_units(raw, config);
        EXPECT_EQ(ctl::weather_underground_target(config, readings), c.target);
        EXPECT_EQ(ctl::citizen_weather_report(config, readings, NOW), c.report);
    }
}

// The figures follow v = 7.5 * t / (b + t) + log10(h / 100) and dew = b * v / (7.5 - v). For 20 C
// and 50 %, v is 0.58298 - 0.30103 = 0.28195 and the dew point 237.3 * 0.28195 / 7.21805 = 9.269.
// At 0 C and 80 %, v is -0.09691, which with 265.5 gives -3.387.
TEST(UploadTexts, DewPointFollowsTheMagnusFormOnBothSidesOfZero) {
    const struct {
        double t, h;
        double dew;
    } cases[] = {
        {20.0, 50.0, 9.26927},  // b = 237.3
        {0.0, 80.0, -3.38685},  // 0 C takes the constant below zero, 265.5
        {-10.0, 70.0, -14.97927},
        {15.0, 100.0, 15.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        // Checked first, because dereferencing an empty optional is undefined.
        ASSERT_TRUE(ctl::dewpoint_celsius(c.t, c.h));
        EXPECT_NEAR(*ctl::dewpoint_celsius(c.t, c.h), c.dew, 5e-5);
    }
    // The logarithm of zero humidity has no finite value, so the result is empty rather than a
    // number.
    EXPECT_FALSE(ctl::dewpoint_celsius(20.0, 0.0));
}

TEST(UploadTexts, MaskedTargetAndServiceAnswer) {
    EXPECT_EQ(ctl::masked_target(wu_target("&tempf=1.0")),
              WU_START + "****&dateutc=now&tempf=1.0" + SOFTWARE);
    // Here the password is the last parameter: the mask must end at the end of the text as well as
    // at an ampersand.
    EXPECT_EQ(ctl::masked_target("/x?ID=a&PASSWORD=" + PASSWORD_ENCODED), "/x?ID=a&PASSWORD=****");

    const struct {
        std::string reply;
        // Two kinds of nothing: an empty string when the header ended but no body followed, and no
        // value when the end of the header did not arrive. Only the first line of the body counts,
        // and bare line feeds are accepted as line ends.
        std::optional<std::string> answer;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nsuccess\n", "success"},
        {"HTTP/1.0 200 OK\r\n\r\nINVALIDPASSWORDID|Password or key and/or id are incorrect\r\nx",
         "INVALIDPASSWORDID|Password or key and/or id are incorrect"},
        {"HTTP/1.0 200 OK\n\nsuccess", "success"},
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\nContent-Len", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(ctl::service_answer(c.reply), c.answer);
    }
}

TEST(UploadFiles, RefusesMissingAndStaleFiles) {
    // Marks a file to delete. It must differ from every age in the table, where negative numbers
    // already mean files dated in the future.
    constexpr long REMOVED = -1000000;
    const struct {
        const char *file;
        long age;  // seconds before NOW, or REMOVED
        // Both limits are tested from either side: 300 seconds old passes and 301 does not, 60
        // seconds ahead passes and 61 does not. Minutes are rounded down, so 12 * 60 + 59 seconds
        // reads as 12 minutes.
        std::string problem;
    } cases[] = {
        {"indoor.dat", REMOVED, "indoor.dat is missing: the logger is not running"},
        {"wind.dat", REMOVED, "wind.dat is missing: the logger is not running"},
        {"upload.dat", REMOVED, "upload.dat is missing: the logger is not running"},
        {"rain.dat", 301, "rain.dat is 5 minutes old: the logger is not running"},
        {"upload.dat", 12 * 60 + 59, "upload.dat is 12 minutes old: the logger is not running"},
        {"outdoor.dat", 300, ""},
        {"wind.dat", -60, ""},  // a clock set back a little since the logger wrote it
        {"wind.dat", -61,
         "wind.dat is dated 61 seconds in the future: remove it, or check the clock"},
        {"outdoor.dat", -365L * 24 * 3600,
         "outdoor.dat is dated 31536000 seconds in the future: remove it, or check the clock"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.age));
        temp_dir dir;
        seed(dir, {});
        if (c.age == REMOVED)
            ASSERT_EQ(::unlink(dir.file(c.file).c_str()), 0);
        else
            set_age(dir, c.file, c.age);
        ctl::logger_readings raw;
        // The reader puts the directory before the file name; an empty problem stands for a
        // successful read and gets no prefix.
        EXPECT_EQ(ctl::read_logger_files(dir.path(), NOW, &raw),
                  c.problem.empty() ? "" : dir.path() + "/" + c.problem);
    }
}

// ---------------------------------------------------------------------------
// Whole uploads against local servers

// A bound socket: listening it serves, not listening it refuses.
struct port_socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    port_socket() {
        // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
        // getsockname below then finds out which one it was.
        sockaddr_in address = loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The port stays reserved as long as the object lives, so a test that expects a refusal cannot
    // meet some other program's server there.
    ~port_socket() { ::close(fd); }
};

// How a test server treats the one connection it accepts.
enum class peer {
    answers,        // greeting, `lines` line feeds read, reply, then reads to the end
    resets,         // a reset at once
    closes_unread,  // greeting, then closes without reading
    trickles,       // reads `lines` line feeds, then sends the reply a byte at a time
};

// Accepts one connection, sends `greeting`, reads `lines` line feeds, sends
// `reply`, closes its side for writing and keeps everything received until
// the client closes; or misbehaves as `how` says.  Every wait is bounded.
class local_server {
  public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns: the kernel queues the connection until the thread accepts it.
    local_server(std::string greeting, int lines, std::string reply, peer how = peer::answers) {
        ::listen(socket_.fd, 1);
        // Greeting and reply are captured by value, because the constructor's parameters are gone
        // while the thread still runs.
        worker_ =
            std::thread([this, greeting, lines, reply, how] { run(greeting, lines, reply, how); });
    }
    // Waits for the thread through received(). Destroying a thread that is still joinable ends the
    // process, and the thread uses the socket and the text until it finishes.
    ~local_server() { received(); }
    int port() const { return socket_.port; }
    // Joins the thread before handing out the text, so no lock is needed. It blocks until the
    // client has closed or a wait has run out; call it after the upload, as a call before it would
    // wait for a client that has not come.
    const std::string &received() {
        if (worker_.joinable()) worker_.join();
        return received_;
    }

  private:
    // False covers the time-out, the client's close and an error alike; each of them ends the
    // loops in run.
    bool read_some(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, SERVER_WAIT_MS) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) received_.append(chunk, static_cast<std::size_t>(n));
        return n > 0;
    }
    // One byte of the reply at a time, a little apart, until the client
    // goes.
    static void trickle(int fd, const std::string &reply) {
        for (std::size_t at = 0; at < reply.size(); ++at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(TRICKLE_PAUSE_MS));
            // MSG_NOSIGNAL turns a write to a departed client into an error result; without it
            // SIGPIPE would end the whole test program.
            if (::send(fd, reply.data() + at, 1, MSG_NOSIGNAL) != 1) return;
        }
    }
    void run(const std::string &greeting, int lines, const std::string &reply, peer how) {
        // Waiting with poll before the accept bounds the thread's life: if the client does not
        // connect, run returns after SERVER_WAIT_MS and the join does not hang.
        pollfd p{socket_.fd, POLLIN, 0};
        if (::poll(&p, 1, SERVER_WAIT_MS) <= 0) return;
        const int fd = ::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (how == peer::resets) {
            // Lingering switched on with a time of zero makes close send a reset instead of the
            // normal end of the connection.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (how != peer::resets) ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        if (how == peer::answers || how == peer::trickles) {
            // The request line, the Host line and the blank line make three line feeds for HTTP;
            // login and report make two for APRS. Answering after the last of them means that the
            // client has sent everything.
            while (std::count(received_.begin(), received_.end(), '\n') < lines && read_some(fd)) {
            }
            if (how == peer::trickles) trickle(fd, reply);
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // Reads on until the client closes. Closing with unread input could reset the
            // connection and cost the client the end of the reply.
            while (read_some(fd)) {
            }
        }
        ::close(fd);
    }

    port_socket socket_;
    std::string received_;
    std::thread worker_;
};

// Whether a client is waiting to be accepted.
bool connection_pending(const port_socket &s) {
    // The kernel completes a connection to a listening socket without any accept, so an attempt
    // shows here as input even when nobody serves it. The zero time-out makes this a look, not a
    // wait.
    pollfd p{s.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

struct captured {
    int status;
    std::string out, err;
};

// One upload with its output captured, to the Weather Underground service
// on `wu_port` of the loopback and the APRS-IS servers of the configuration.
captured run_upload(const config_record &config, const char *service, const temp_dir &dir,
                    int wu_port, bool dry_run = false, int timeout_ms = EXCHANGE_TIMEOUT_MS) {
    fake_time::reset();  // the senders' waits for input are real here
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status =
        ctl::upload(config, service, dir.path(), NOW, {"127.0.0.1", wu_port, timeout_ms}, dry_run);
    captured c{status, "", ""};
    // Both captures must end before the checks below, or the messages of a failing check would
    // land in the captured text.
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    // Applied to every run made through this function, whatever its outcome: neither form of the
    // password nor its middle part may appear in either stream.
    for (const std::string *text : {&c.out, &c.err}) {
        EXPECT_THAT(*text, testing::Not(HasSubstr(PASSWORD)));
        EXPECT_THAT(*text, testing::Not(HasSubstr(PASSWORD_ENCODED)));
        EXPECT_THAT(*text, testing::Not(HasSubstr("secret")));
    }
    return c;
}

// What another local user can put at a name in a shared directory: the
// logger never leaves it so, and upload refuses it without reading it.
TEST(UploadFiles, RefusesWhatTheLoggerNeverLeaves) {
    const passwd *nobody = getpwnam("nobody");
    // Giving a file away takes root, and the account has to exist; otherwise the last case is
    // skipped below.
    const bool can_chown = ::geteuid() == 0 && nobody != nullptr;
    const struct {
        const char *name;
        const char *file;
        // Turns the good file that seed wrote into the bad one, with everything else in the
        // directory left valid, so the refusal can have no other cause.
        std::function<void(const std::string &path)> plant;
        std::string problem;
    } cases[] = {
        {"a link", "wind.dat",
         [](const std::string &path) {
             // The link leads to the genuine file, with the right content, owner and age. What
             // must be refused is the link itself, so a check that followed it would miss the
             // case.
             ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         "wind.dat is a symbolic link, not the logger's file: remove it"},
        {"a directory", "rain.dat",
         [](const std::string &path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
         },
         "rain.dat is not a regular file: remove it"},
        {"a FIFO", "upload.dat",
         [](const std::string &path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             // Opening a FIFO for reading normally blocks until a writer comes, so the kind of
             // file has to be settled without such an open.
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         "upload.dat is not a regular file: remove it"},
        {"writable by the group", "indoor.dat",
         [](const std::string &path) { ASSERT_EQ(::chmod(path.c_str(), 0664), 0); },
         "indoor.dat is writable by group or others, not the logger's file: remove it"},
        {"writable by others", "outdoor.dat",
         [](const std::string &path) { ASSERT_EQ(::chmod(path.c_str(), 0646), 0); },
         "outdoor.dat is writable by group or others, not the logger's file: remove it"},
        {"another owner", "outdoor.dat",
         [&](const std::string &path) {
             // The other files keep the test's own user, so the mismatch is between the files, not
             // with a fixed owner.
             ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "outdoor.dat has another owner than the other files: remove it"},
    };
    // An open that waited on the FIFO would hang the test: end it instead.
    ::alarm(30);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another owner" && !can_chown) {
            std::printf("skipped: %s needs root\n", c.name);
            continue;
        }
        temp_dir dir;
        seed(dir, {});
        c.plant(dir.file(c.file));
        ctl::logger_readings raw;
        EXPECT_EQ(ctl::read_logger_files(dir.path(), NOW, &raw), dir.path() + "/" + c.problem);

        // The whole upload stops there: nothing is sent.
        port_socket listening;
        ::listen(listening.fd, 1);
        // The server address is valid and listening, so the only thing that can stop this upload
        // is the planted file.
        const captured r = run_upload(configured(dir, ""), "wu", dir, listening.port);
        EXPECT_EQ(r.status, 1);
        // Not even the request line is shown: the files are judged before the request is built.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nimbulog-ctl: " + dir.path() + "/" + c.problem + "\n");
        EXPECT_FALSE(connection_pending(listening));
    }
    ::alarm(0);
}

// The target for the default logger_values. It and the strings after it are put together at
// start-up from constants further up, and initialisation follows the order in the file, so they
// must stay below those.
const std::string METRIC_TARGET = wu_target(
    "&tempf=18.5&humidity=87&dewptf=14.9&windspeedmph=11.2&windgustmph=20.1"
    "&winddir=225&rainin=0.05&baromin=29.920&indoortempf=70.5&indoorhumidity=45");
const std::string METRIC_MASKED = ctl::masked_target(METRIC_TARGET);

// The answer of a service that echoes the request back, `at` characters
// into the answer line, after `padding` bytes of header.
std::string echoing_reply(std::size_t at, std::size_t padding = 0) {
    // The password is echoed in plain form, whose own ampersand shows that masking cannot simply
    // stop at the next one: it has to look for the known text.
    std::string header = "HTTP/1.0 400 Bad Request\r\n";
    if (padding > 0) header += "X-Padding: " + std::string(padding, 'p') + "\r\n";
    return header + "\r\n" + std::string(at, 'x') + "PASSWORD=" + PASSWORD + "&x\r\n";
}

TEST(UploadWeatherUnderground, SendsTheTargetAndJudgesTheAnswer) {
    // The kept reply ends 4095 bytes in, seven characters into the echoed
    // password.  The padding line adds its own 13 bytes to the header.
    const std::size_t password_at = echoing_reply(50).find(PASSWORD);
    // The password starts at 26 + 2 + 50 + 9 = 87 in the unpadded reply, so the padding is 4095 -
    // 7 - 87 - 13 = 3988. That moves it to 4088, and "wu&secr" is all that remains of it: a piece
    // that a search for the whole password would not find.
    const std::size_t cut_padding = 4095 - 7 - password_at - 13;
    const std::string not_taken = "nimbulog-ctl: Weather Underground did not take the readings\n";
    const struct {
        const char *name;
        std::string reply;
        int status;
        // What follows the request line on standard output. In the case of 185 characters the
        // password starts at 194, so a cut at 200 before masking would show six of its characters;
        // masked, the answer is exactly 185 + 9 + 4 + 2 = 200 long.
        std::string out_after_request;
        std::string err;
    } cases[] = {
        {"success", "HTTP/1.0 200 OK\r\n\r\nsuccess\n", 0, "answer: success\n", ""},
        {"refused",
         "HTTP/1.0 200 OK\r\n\r\nINVALIDPASSWORDID|Password or key and/or id are incorrect\n", 1,
         "answer: INVALIDPASSWORDID|Password or key and/or id are incorrect\n",
         "nimbulog-ctl: Weather Underground did not take the readings\n"},
        {"answer echoing the request",
         "HTTP/1.0 400 Bad Request\r\n\r\nno such page: PASSWORD=" + PASSWORD_ENCODED + " (" +
             PASSWORD + ")\r\n",
         1, "answer: no such page: PASSWORD=**** (****)\n", not_taken},
        // Masked before the answer is cut to 200 characters, so that no
        // part of it shows at the cut.
        {"echo across the cut of the answer", echoing_reply(185), 1,
         "answer: " + std::string(185, 'x') + "PASSWORD=****&x\n", not_taken},
        {"echo across the end of the kept reply", echoing_reply(50, cut_padding), 1,
         "answer: " + std::string(50, 'x') + "PASSWORD=****\n", not_taken},
        {"no end of header", "HTTP/1.0 200 OK\r\n", 1, "",
         "nimbulog-ctl: Weather Underground sent no answer from 127.0.0.1 port %PORT%\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        seed(dir, {});
        local_server server("", 3, c.reply);
        const captured r = run_upload(configured(dir, ""), "wu", dir, server.port());
        // The server gets the real password, while the output below shows the masked target.
        // received() also waits for the server to finish.
        EXPECT_EQ(server.received(),
                  "GET " + METRIC_TARGET + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "request: " + METRIC_MASKED + "\n" + c.out_after_request);
        std::string err = c.err;
        // The port is known only once the server exists, so the table holds a marker, six
        // characters long, that is replaced here.
        if (const std::size_t at = err.find("%PORT%"); at != std::string::npos)
            err.replace(at, 6, std::to_string(server.port()));
        EXPECT_EQ(r.err, err);
    }
}

// A service that sends its answer a byte at a time holds the upload for a
// minute at most, on the fake clock: each wait for input begins a second
// later than the one before.
TEST(UploadWeatherUnderground, TricklingServiceIsLeftAfterAMinute) {
    temp_dir dir;
    seed(dir, {});
    const config_record config = configured(dir, "");
    // The header has no end, so there is no answer to find. About 2025 bytes, 10 ms apart, last
    // some 20 seconds, far longer than the client stays, and each arrives well within the exchange
    // time-out: only the limit on the whole exchange can end this.
    local_server server("", 3, "HTTP/1.0 200 OK\r\nX-Slow: " + std::string(2000, 's'),
                        peer::trickles);
    fake_time::reset();
    const double start = fake_time::now();
    // Each reading of the clock moves it on by a second, so the minute passes after about sixty
    // readings and the test does not take a real one.
    fake_time::on_clock_read([] { fake_time::advance_seconds(1); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = ctl::upload(config, "wu", dir.path(), NOW,
                                   {"127.0.0.1", server.port(), EXCHANGE_TIMEOUT_MS});
    const double elapsed = fake_time::now() - start;
    // The hook is global; left in place, it would move the clock for the tests that follow.
    fake_time::on_clock_read(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "request: " + METRIC_MASKED + "\n");
    EXPECT_EQ(err, "nimbulog-ctl: Weather Underground sent no answer from 127.0.0.1 port " +
                       std::to_string(server.port()) + "\n");
    EXPECT_GE(elapsed, 60.0);
    EXPECT_LE(elapsed, 62.0) << "a wait outlived the deadline";
}

TEST(UploadWeatherUnderground, UnreachableServiceAndStaleFiles) {
    temp_dir dir;
    seed(dir, {});
    const config_record config = configured(dir, "");
    // Bound but not listening, so a connection is refused at once with ECONNREFUSED and no
    // time-out is involved.
    port_socket refusing;
    captured r = run_upload(config, "wu", dir, refusing.port);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "request: " + METRIC_MASKED + "\n");
    EXPECT_EQ(r.err, "Cannot connect to host: " + std::string(std::strerror(ECONNREFUSED)) +
                         "\nnimbulog-ctl: Weather Underground was not reached at 127.0.0.1 port " +
                         std::to_string(refusing.port) + "\n");

    // The same directory with one file made stale. The request line that came out above is now
    // missing, so the age is checked before anything is built or connected, for both services.
    set_age(dir, "wind.dat", 10 * 60);
    for (const char *service : {"wu", "cwop"}) {
        SCOPED_TRACE(service);
        r = run_upload(config, service, dir, refusing.port);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nimbulog-ctl: " + dir.file("wind.dat") +
                             " is 10 minutes old: the logger is not running\n");
    }
}

const std::string METRIC_REPORT =
    "EW4711>APRS,TCPIP*:@071405z5540.12N/01224.60E_225/011g020t019r005p049h87b10132";

// Works on a copy, so the caller's record stays as it was. The count of 1 keeps any other
// configured server from being tried.
config_record with_aprs_server(config_record config, int port) {
    std::snprintf(config.aprs_servers[0].name, sizeof config.aprs_servers[0].name, "127.0.0.1");
    config.aprs_servers[0].port = port;
    config.aprs_server_count = 1;
    return config;
}

// A passcode of -1 is what APRS-IS clients without a verified login send, which fits the
// "unverified" in the test server's answer.
const std::string LOGIN = "user EW4711 pass -1 vers nimbulog 1.10\n";

TEST(UploadCitizenWeather, SentOnlyWhenTheServerTookTheLoginAndTheReport) {
    temp_dir dir;
    seed(dir, {});
    const config_record config = configured(dir, "");
    // 200 control bytes without a line end: the sender must not insist on a readable greeting line
    // before it logs in.
    const std::string junk(200, '\x01');
    const struct {
        const char *name;
        std::string greeting;
        peer how;
        // Whether the server both read the two lines and answered. A connection that merely opened
        // is not enough for "sent" and status 0.
        bool taken;
    } cases[] = {
        {"greeting and answer", "# aprs test server\r\n", peer::answers, true},
        {"silent greeting", "", peer::answers, true},
        {"junk greeting", junk, peer::answers, true},
        {"junk, then closes unread", junk, peer::closes_unread, false},
        {"reset", "", peer::resets, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        local_server server(c.greeting, 2, "# logresp EW4711 unverified\r\n", c.how);
        // The port 0 belongs to the other service, which this run does not use. The short time-out
        // limits the wait for the greeting that the silent server does not send.
        const captured r = run_upload(with_aprs_server(config, server.port()), "cwop", dir, 0,
                                      false, SHORT_TIMEOUT_MS);
        const std::string where = "127.0.0.1 port " + std::to_string(server.port());
        if (c.taken) {
            EXPECT_EQ(server.received(), LOGIN + METRIC_REPORT + "\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "report: " + METRIC_REPORT + "\nsent\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "report: " + METRIC_REPORT + "\n");
            // The reason is left open, since a closed connection can show up as different errors
            // depending on when the client notices it. The dots are escaped to match literally.
            EXPECT_THAT(
                r.err, testing::MatchesRegex("Report not taken by host: 127\\.0\\.0\\.1 : [^\n]+\n"
                                             "nimbulog-ctl: no APRS-IS server took the report \\(" +
                                             std::string("127\\.0\\.0\\.1 port ") +
                                             std::to_string(server.port()) + "\\)\n"));
        }
    }

    // No connection at all, as opposed to one that was lost: the first message differs, while the
    // closing one and the status are the same.
    port_socket refusing;
    const captured failed = run_upload(with_aprs_server(config, refusing.port), "cwop", dir, 0);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "report: " + METRIC_REPORT + "\n");
    EXPECT_EQ(failed.err,
              "Cannot connect to host: 127.0.0.1 : " + std::string(std::strerror(ECONNREFUSED)) +
                  "\nnimbulog-ctl: no APRS-IS server took the report (127.0.0.1 port " +
                  std::to_string(refusing.port) + ")\n");
}

// ---------------------------------------------------------------------------
// Dry runs and placeholder identities: nothing connects

TEST(UploadDryRun, ShowsWhatWouldBeSentAndWhereWithoutConnecting) {
    temp_dir dir;
    seed(dir, {});
    // It listens so that a connection made by mistake would be queued and seen at the end; a
    // refused one would leave no trace.
    port_socket listening;
    ::listen(listening.fd, 1);
    const config_record config = with_aprs_server(configured(dir, ""), listening.port);
    const std::string where = "127.0.0.1 port " + std::to_string(listening.port);

    captured r = run_upload(config, "wu", dir, listening.port, true);
    EXPECT_EQ(r.status, 0);
    // The dry run masks the password just as a real upload does, and names the address it would
    // have used.
    EXPECT_EQ(r.out, "request: " + METRIC_MASKED + "\ndry run: not sent to " + where + "\n");
    EXPECT_EQ(r.err, "");

    r = run_upload(config, "cwop", dir, listening.port, true);
    EXPECT_EQ(r.status, 0);
    // LOGIN brings its own line feed, so the next text starts on a new line.
    EXPECT_EQ(r.out, "report: " + METRIC_REPORT + "\nlogin: " + LOGIN +
                         "dry run: not sent to the first of " + where + " that takes it\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(connection_pending(listening));
}

TEST(UploadIdentity, PlaceholdersAreRefusedNamingTheSetting) {
    // The built-in defaults are the placeholders.
    temp_dir dir;
    seed(dir, {});
    dir.write("empty.conf", "");
    config_record defaults{};
    ASSERT_EQ(get_configuration(&defaults, dir.file("empty.conf").c_str()), 0);
    // ID and password are both placeholders here and the ID is named, so it is checked first. Once
    // id.conf sets the ID, the password is named instead.
    EXPECT_EQ(ctl::placeholder_setting(defaults, "wu"), "WEATHER_UNDERGROUND_ID");
    EXPECT_EQ(ctl::placeholder_setting(defaults, "cwop"), "CITIZEN_WEATHER_ID");
    dir.write("id.conf", IDENTITIES);
    ASSERT_EQ(get_configuration(&defaults, dir.file("id.conf").c_str()), 0);
    EXPECT_EQ(ctl::placeholder_setting(defaults, "wu"), "WEATHER_UNDERGROUND_PASSWORD");
    // An empty text means that no placeholder is left for this service; the password of the other
    // service does not matter.
    EXPECT_EQ(ctl::placeholder_setting(defaults, "cwop"), "");

    const struct {
        const char *service;
        std::string settings;
        bool dry_run;
        std::string key;
    } cases[] = {
        {"wu", "WEATHER_UNDERGROUND_ID WUID\n", false, "WEATHER_UNDERGROUND_ID"},
        {"wu", "WEATHER_UNDERGROUND_ID WUID\n", true, "WEATHER_UNDERGROUND_ID"},
        {"wu", "WEATHER_UNDERGROUND_PASSWORD RgStoneFox\n", false, "WEATHER_UNDERGROUND_PASSWORD"},
        {"cwop", "CITIZEN_WEATHER_ID CW0000\n", false, "CITIZEN_WEATHER_ID"},
        {"cwop", "CITIZEN_WEATHER_ID CW0000\n", true, "CITIZEN_WEATHER_ID"},
    };
    port_socket listening;
    ::listen(listening.fd, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key + (c.dry_run ? " dry run" : ""));
        // The setting follows IDENTITIES and so overrides it, putting a placeholder back in place
        // of a good value.
        dir.write("nimbulog.conf", IDENTITIES + c.settings);
        config_record config{};
        ASSERT_EQ(get_configuration(&config, dir.file("nimbulog.conf").c_str()), 0);
        const captured r = run_upload(with_aprs_server(config, listening.port), c.service, dir,
                                      listening.port, c.dry_run);
        // The dry run is refused as well, with the same message and no request or report line.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nimbulog-ctl: " + c.key +
                             " still holds its placeholder: set your own in " +
                             dir.file("nimbulog.conf") + "; nothing was sent\n");
    }
    // An empty path stands for no configuration file having been read, so the message cannot name
    // one. The record still has the ID from id.conf, which leaves the password as the placeholder
    // to report.
    defaults.config_file[0] = '\0';
    const captured r = run_upload(defaults, "wu", dir, listening.port);
    EXPECT_EQ(r.err,
              "nimbulog-ctl: WEATHER_UNDERGROUND_PASSWORD still holds its placeholder: set "
              "your own in a configuration file (none was read); nothing was sent\n");
    EXPECT_FALSE(connection_pending(listening));
}

// The start of the reply that the request hands back: cut to the room
// given, across the chunks of a long reply.
TEST(HttpReplyStart, KeepsTheFirstBytesOfTheReply) {
    std::string long_reply = "HTTP/1.0 200 OK\r\n\r\n";
    // Counting numbers make each stretch of the text different, so a chunk that was lost, repeated
    // or misplaced would show; a run of one letter would hide it.
    for (int i = 0; long_reply.size() < 3000; ++i) long_reply += std::to_string(i) + ",";
    const struct {
        std::string reply;
        // The room includes the terminating zero: 9 keeps the eight characters "HTTP/1.0", and
        // 2501 keeps 2500.
        std::size_t room;
        std::string kept;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\nsuccess\n", 64, "HTTP/1.0 200 OK\r\n\r\nsuccess\n"},
        {"HTTP/1.0 200 OK\r\n\r\nsuccess\n", 9, "HTTP/1.0"},
        {long_reply, 2501, long_reply.substr(0, 2500)},
        {"", 16, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        local_server server("", 3, c.reply);
        std::vector<char> reply(c.room + 1, '#');  // one canary byte past the room
        fake_time::reset();
        // A reply that had to be cut is still a success, so the result is 0 in every case.
        EXPECT_EQ(http_request_to("127.0.0.1", server.port(), "/x", EXCHANGE_TIMEOUT_MS,
                                  reply.data(), c.room),
                  0);
        // Reading the buffer as a C string relies on the terminator. The buffer was filled with
        // '#', so even the empty reply must have had its zero written.
        EXPECT_EQ(std::string(reply.data()), c.kept);
        EXPECT_EQ(reply[c.room], '#');
    }
}

// ---------------------------------------------------------------------------
// The command line

TEST(UploadCommand, WrongWordsAreUsageErrors) {
    for (const std::vector<std::string> &words :
         std::vector<std::vector<std::string>>{{"upload"},
                                               {"upload", "aprs"},
                                               {"upload", "wu", "cwop"},
                                               {"upload", "wu", "--json"}}) {
        std::vector<std::string> argv{built_program("nimbulog-ctl")};
        argv.insert(argv.end(), words.begin(), words.end());
        SCOPED_TRACE(words.back());
        const program_result r = run_program(argv);
        // Status 2 marks wrong usage, apart from the 1 of an upload that failed. --json is refused
        // too, since it belongs to "upload status".
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("\nusage: nimbulog-ctl [-c FILE] upload wu|cwop [--dry-run] | "
                                     "upload status [--json]\n"));
    }
    const program_result help = run_program({built_program("nimbulog-ctl"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("upload wu|cwop [--dry-run]"));
    EXPECT_THAT(help.out, HasSubstr("OUTPUT_DIRECTORY"));

    // The option is known but belongs to another command, so it must be refused and not silently
    // ignored.
    const program_result dry_now = run_program({built_program("nimbulog-ctl"), "now", "--dry-run"});
    EXPECT_EQ(dry_now.status, 2);
    EXPECT_THAT(dry_now.err, HasSubstr("--dry-run is for upload only"));
}

// The program reads the files in OUTPUT_DIRECTORY of its configuration; a
// dry run to the real service connects to nothing.
TEST(UploadCommand, DryRunReadsTheConfiguredOutputDirectory) {
    temp_dir dir;
    seed(dir, {});
    // The program runs with the real clock, against which the times that seed sets from NOW would
    // not be recent. A null pointer for the times stamps each file with the present.
    for (const char *name : LOGGER_FILES)
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), nullptr, 0), 0);
    // This password has no blank, because it has to pass through the configuration reader;
    // configured gets round that by writing into the record.
    dir.write("nimbulog.conf", IDENTITIES + "WEATHER_UNDERGROUND_PASSWORD " + "wu-key-1234\n" +
                                   "OUTPUT_DIRECTORY " + dir.path() + "\n");
    const program_result r = run_program({built_program("nimbulog-ctl"), "-c",
                                          dir.file("nimbulog.conf"), "upload", "wu", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The temperature of 18.5 F comes from the -7.5 C that seed wrote, which shows that the
    // program read this directory.
    EXPECT_THAT(r.out, testing::StartsWith("request: " + WU_START + "****&dateutc=now&tempf=18.5"));
    EXPECT_THAT(r.out, testing::EndsWith("\ndry run: not sent to weatherstation.wunderground.com "
                                         "port 80\n"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("wu-key-1234")));
    EXPECT_EQ(r.err, "");
}

}  // namespace
