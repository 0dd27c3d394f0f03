// MailboxDir is a private directory for the files that stand in for physical memory in tests,
// removed with its contents on destruction.
//
// It lies on tmpfs (/dev/shm) when the machine has one writable: a page of a disk file is
// write-protected again after each writeback, and the fault on the next write can take longer
// than the bridge's short poll limit, which would turn a correct run into a time-out. Elsewhere
// it falls back to $TMPDIR or /tmp. Not thread-safe.
#pragma once

#include <string>

namespace simtest {

class MailboxDir {
  public:
    // Throws: std::runtime_error when no directory can be made.
    MailboxDir();
    ~MailboxDir();
    MailboxDir(const MailboxDir&) = delete;
    MailboxDir& operator=(const MailboxDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace simtest
