// FileDescriptor owns one open file descriptor (a socket, a memory device, a file) and closes it
// when it is destroyed or given another descriptor.
//
// It moves but never copies, so exactly one owner closes each descriptor. Thread-safety: none of
// its own; shutdown() may be called from another thread while one thread is blocked on the
// descriptor, because it changes nothing in the object.
#pragma once

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes the current descriptor (if any) and takes ownership of fd.
    void reset(int fd = -1);
    // Gives up ownership without closing; returns the descriptor.
    int release();

    // Wakes every thread blocked on the socket in both directions; the descriptor stays open, so
    // its number cannot be reused while those threads still hold it.
    void shutdown() const;

  private:
    int fd_ = -1;
};
