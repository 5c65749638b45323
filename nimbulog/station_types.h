// The types that the station library and the platform layer share: the open
// line, a time the station recorded, and the configuration.  Both units'
// public headers include this one, so that neither includes the other's.
#pragma once

// The open, locked and configured serial descriptor of the station.
using station_fd = int;

// Time of a recorded extreme, of the last total-rain reset or of the last
// history record; the station stores only the year within the century.
struct station_timestamp {
    int minute;
    int hour;
    int day;
    int month;
    int year;  // 2000 plus the two stored digits
};

// The configuration: every setting, from the file or its default.

inline constexpr int MAX_APRS_HOSTS = 6;

struct aprs_server {
    char name[52];
    int port;
};

// A correction of one reading in the configured display unit:
// corrected = raw * gain + offset.  The defaults leave it as it is.
struct reading_correction {
    double offset = 0.0;
    double gain = 1.0;
};

struct reading_corrections {
    reading_correction indoor_temperature, outdoor_temperature;
    reading_correction indoor_humidity, outdoor_humidity;
    reading_correction relative_pressure, absolute_pressure;
    reading_correction wind_speed, wind_gust;
    double wind_direction_offset = 0.0;  // degrees clockwise: turns the vane
    double rain_gain = 1.0;              // of the station's rain counter, so of every rain figure
};

// The limits of the quality checks, in degrees Celsius, percent,
// hectopascals, metres per second and millimetres whatever the display
// units, with their defaults.  A reading outside its range, or further from
// the last accepted one than its step per minute since, is refused.
struct reading_limits {
    double outdoor_temperature_min = -60.0, outdoor_temperature_max = 70.0;
    double indoor_temperature_min = 0.0, indoor_temperature_max = 50.0;
    double humidity_min = 1.0, humidity_max = 100.0;
    double pressure_min = 850.0, pressure_max = 1100.0;
    double wind_max = 75.0;
    double rain_per_minute_max = 10.0;
    double temperature_step = 3.0;  // per minute
    double humidity_step = 20.0;
    double pressure_step = 2.0;
};

struct config_record {
    char serial_device[100];
    char citizen_weather_id[30];
    char citizen_weather_latitude[20];
    char citizen_weather_longitude[20];
    aprs_server aprs_servers[MAX_APRS_HOSTS];
    int aprs_server_count;
    char weather_underground_id[30];
    char weather_underground_password[50];
    char timezone[12];
    double wind_factor;      // multiplies speeds in m/s
    int temperature_unit;    // 0 Celsius, non-zero Fahrenheit
    double rain_factor;      // divides millimetres
    double pressure_factor;  // divides hectopascals
    char mysql_host[50];
    char mysql_username[25];
    char mysql_password[25];
    char mysql_database[32];
    int mysql_port;
    char pgsql_connect[128];
    char pgsql_table[25];
    char pgsql_station[31];
    char output_directory[100];  // where the five output files go
    char archive_database[100];  // the SQLite archive, or "none"
    char web_address[64];
    int web_port;
    char mqtt_host[100];  // empty: no broker
    int mqtt_port;
    char mqtt_username[64];
    char mqtt_password[64];
    char mqtt_topic[64];
    char mqtt_tls_ca[100];     // a CA file; TLS when set
    char mqtt_discovery[64];   // discovery prefix, or "none"
    char station_name[64];     // heads the reports; empty: the host's name
    int station_altitude;      // metres above sea level
    char degree_day_base[12];  // degrees Celsius, a decimal number
    reading_corrections corrections;
    reading_limits limits;
    char config_file[256];  // the file that was read; empty when the defaults stand
    // nimbulog-upload: the networks' accounts and endpoints, how far back a
    // missed row is still sent to each (hours), and its own database.
    char weather_underground_url[160];
    int weather_underground_backfill_hours;
    char pwsweather_id[64];
    char pwsweather_password[64];
    char pwsweather_url[160];
    int pwsweather_backfill_hours;
    char wow_site_id[64];
    char wow_authentication_key[64];
    char wow_url[160];
    int wow_backfill_hours;
    char windy_api_key[400];
    char windy_station[12];
    char windy_url[160];
    int windy_backfill_hours;
    char upload_database[100];  // empty: "upload.sdb" beside the archive
    char upload_ca_file[100];   // certificates to trust; empty: the system's
};
