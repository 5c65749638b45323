// Readers of the archive lent to requests, and the archive's outages
// reported once when they start and once when they end.
#include <sys/stat.h>

#include "linux2300/platform_time.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

constexpr int first_pause_ms = 1000;
constexpr int longest_pause_ms = 60000;
constexpr int ms_per_second = 1000;

// The file now at `path`; all zero when there is none.
archive_access::file_id file_at(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {static_cast<unsigned long long>(info.st_dev),
            static_cast<unsigned long long>(info.st_ino)};
}

}  // namespace

archive_access::archive_access(std::string path, std::string program)
    : path_(std::move(path)),
      program_(std::move(program)),
      outage_(
          program_, "archive " + path_,
          {", at growing pauses up to " + std::to_string(longest_pause_ms / ms_per_second) + " s",
           ": readable again"},
          companion::growing_pause(first_pause_ms, longest_pause_ms)) {}

archive_access::lease::lease(archive_access &owner, file_id file,
                             std::unique_ptr<archive::reader> reader)
    : owner_(&owner), file_(file), reader_(std::move(reader)) {}

archive_access::lease::~lease() {
    if (reader_) owner_->give_back(file_, std::move(reader_));
}

archive_access::lease archive_access::borrow() {
    const file_id file = file_at(path_);
    {
        std::lock_guard guard(mutex_);
        if (!(file == file_)) idle_.clear();
        file_ = file;
        if (!idle_.empty()) {
            std::unique_ptr<archive::reader> reader = std::move(idle_.back());
            idle_.pop_back();
            return lease(*this, file, std::move(reader));
        }
        if (outage_.ongoing() && platform::wall_clock() < retry_at_) throw unavailable(failure_);
    }
    try {
        auto reader = std::make_unique<archive::reader>(path_);
        recovered();
        return lease(*this, file, std::move(reader));
    } catch (const archive::error &e) {
        failed(e.what());
        throw unavailable(e.what());
    }
}

// Readers of a file that was replaced meanwhile are closed.
void archive_access::give_back(file_id file, std::unique_ptr<archive::reader> reader) {
    std::lock_guard guard(mutex_);
    if (file == file_) idle_.push_back(std::move(reader));
}

// A reader that failed is not lent again, nor are the idle ones, which
// may be on a file that was replaced or damaged.
void archive_access::discard(lease &reader) {
    reader.drop();
    std::lock_guard guard(mutex_);
    idle_.clear();
}

void archive_access::failed(const std::string &reason) {
    std::lock_guard guard(mutex_);
    outage_.failed(reason);
    retry_at_ = platform::wall_clock() + outage_.pause_ms() / ms_per_second;
    failure_ = reason;
}

void archive_access::recovered() {
    std::lock_guard guard(mutex_);
    outage_.succeeded();
}

}  // namespace web::detail
