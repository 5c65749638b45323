// Reading the logger's output files back in tests: the key=value lines of
// one file, and a number printed as the files print it.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

// key=value lines of one output file.
inline std::map<std::string, std::string> values_of(const std::string &text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

inline std::string printed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}
