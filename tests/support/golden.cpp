/*
 * Finds the test data from this source's own compiled-in path and fills station memory from a text
 * seed.
 */
#include "tests/support/golden.h"

#include <fstream>
#include <sstream>
#include <vector>

std::filesystem::path golden_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "golden";
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool load_station_seed(emulator::station &station) {
    std::ifstream in(golden_dir() / "station_seed.txt");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Without a "#", find gives npos and substr keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        if (!(words >> word)) continue;
        // Base 0 follows the prefix: "0x10" is 16, "010" is 8; a word that is no number throws.
        int address = std::stoi(word, nullptr, 0);
        std::vector<uint8_t> bytes;
        while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoi(word, nullptr, 0)));
        station.set_bytes(address, bytes);
    }
    return true;
}
