#include "FileDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

FileDescriptor::~FileDescriptor() {
    reset();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other)
        reset(std::exchange(other.fd_, -1));
    return *this;
}

void FileDescriptor::reset(int fd) {
    // close() on Linux releases the descriptor even when it reports an error, and there is
    // nothing useful to do about a failed close of a finished socket, so its result is dropped.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int FileDescriptor::release() {
    return std::exchange(fd_, -1);
}

void FileDescriptor::shutdown() const {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}
