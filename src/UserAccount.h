// UserAccount is a user of the system as the bridge runs as it: the name, its uid and its primary
// gid, looked up once while the command line is read, so that a mistyped name fails before
// anything is bound or mapped.
//
// becomeUser() gives up root for good: no new privileges from then on (PR_SET_NO_NEW_PRIVS), then
// supplementary groups, gid and uid, each set for the real, effective and saved ids; it then makes
// sure that root cannot be taken back. It changes
// the whole process, so it belongs on the main thread before any client thread exists (the C
// library applies the change to every thread, but a client thread must never run as root after
// the switch was meant to have happened).
// Thread-safety: lookup() uses the reentrant password-database calls; becomeUser() is not meant
// to run twice at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

class UserAccount {
  public:
    // Returns: the account, or nothing when the system has no user of that name.
    // Throws: std::runtime_error "Failed to look up user <name>: ..." when the database fails.
    static std::optional<UserAccount> lookup(const std::string& name);

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Throws: std::runtime_error "Failed to become user <name>: ..." when a step fails, or when
    // root could be regained afterwards; the process must not serve then.
    void becomeUser() const;

  private:
    UserAccount(std::string name, uid_t uid, gid_t gid)
        : name_(std::move(name)), uid_(uid), gid_(gid) {}

    std::string name_;
    uid_t uid_;
    gid_t gid_;
};
