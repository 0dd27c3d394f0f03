// MemoryDir is a private directory for the files of a test (above all the memory file that
// stands in for physical memory), removed with its contents on destruction.
//
// It lies on tmpfs (/dev/shm) when the machine has one writable: a page of a disk file is
// write-protected again after each writeback, and the fault on the next store can take longer
// than the bridge's short poll limit, which would turn a correct run into a time-out. Elsewhere it
// falls back to $TMPDIR, then /tmp. Not thread-safe.
#pragma once

#include <string>

namespace testsupport {

class MemoryDir {
  public:
    // Throws: std::runtime_error when no directory can be made.
    MemoryDir();
    ~MemoryDir();
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Creates a fresh directory as MemoryDir places it, for an owner that removes it itself.
// Throws: std::runtime_error when no directory can be made.
std::string makeMemoryDirectory();

}  // namespace testsupport
