// Readers of the archive lent to requests, and the archive's outages
// reported once when they start and once when they end.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "linux2300/platform_time.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

constexpr int first_pause_seconds = 1;
constexpr int longest_pause_seconds = 60;

// The file now at `path`; all zero when there is none.
archive_access::file_id file_at(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {static_cast<unsigned long long>(info.st_dev),
            static_cast<unsigned long long>(info.st_ino)};
}

}  // namespace

archive_access::archive_access(std::string path, std::string program)
    : path_(std::move(path)), program_(std::move(program)) {}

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
        if (failing_ && platform::wall_clock() < retry_at_) throw unavailable(failure_);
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
    pause_seconds_ =
        failing_ ? std::min(pause_seconds_ * 2, longest_pause_seconds) : first_pause_seconds;
    retry_at_ = platform::wall_clock() + pause_seconds_;
    failure_ = reason;
    if (failing_) return;
    failing_ = true;
    std::fprintf(stderr, "%s: %s; trying again, at growing pauses up to %d s\n", program_.c_str(),
                 reason.c_str(), longest_pause_seconds);
}

void archive_access::recovered() {
    std::lock_guard guard(mutex_);
    if (!failing_) return;
    failing_ = false;
    pause_seconds_ = 0;
    std::fprintf(stderr, "%s: archive %s: readable again\n", program_.c_str(), path_.c_str());
}

}  // namespace web::detail
