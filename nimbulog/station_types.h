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
    char config_file[256];     // the file that was read; empty when the defaults stand
};
