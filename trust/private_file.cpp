#include "trust/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"

namespace qv {
namespace {

Result<void> syncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return Error::fromErrno("open " + dir, errno);
    if (fsync(fd.get()) != 0)
        return Error::fromErrno("sync " + dir, errno);
    return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Error::fromErrno("open " + path, errno);
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno("read " + path, errno);
        if (n == 0)
            return content;
        content.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string> moveAside(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".corrupt-" + stamp;
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE: an earlier copy kept under the same name is never overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            return Error::fromErrno("move " + path + " aside", errno);
        }
        if (::chmod(target.c_str(), 0600) != 0)
            return Error::fromErrno("chmod " + target, errno);
        return target;
    }
    return Error("move " + path + " aside: every name is taken");
}

Result<void> makePrivateDirectories(const std::string& dir) {
    if (dir.empty())
        return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return Error::fromErrno("mkdir " + dir, ENOTDIR);
    }
    std::string parent = std::filesystem::path(dir).parent_path().string();
    if (!parent.empty() && parent != dir) {
        if (auto made = makePrivateDirectories(parent); !made)
            return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return {};
        return Error::fromErrno("mkdir " + dir, errno);
    }
    // Exactly 0700 whatever the umask: a umask of 0777 would leave a directory that not even
    // its owner could enter.
    if (::chmod(dir.c_str(), 0700) != 0)
        return Error::fromErrno("chmod " + dir, errno);
    return {};
}

namespace {

// The folder's status; nullopt when it is missing (a parent that is no folder included:
// making it will say why).
Result<std::optional<struct stat>> ownFolderStatus(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<struct stat>();
        return Error::fromErrno("stat " + dir, errno);
    }
    if (!S_ISDIR(st.st_mode))
        return Error::fromErrno("open " + dir, ENOTDIR);
    if (st.st_uid != ::geteuid()) {
        return Error(quote(dir) + " belongs to another user (uid " + std::to_string(st.st_uid) +
                     "), who could replace the files in it");
    }
    return std::optional<struct stat>(st);
}

}  // namespace

Result<void> refuseForeignDirectory(const std::string& dir) {
    if (auto status = ownFolderStatus(dir); !status)
        return status.error();
    return {};
}

Result<void> checkPrivateDirectory(const std::string& dir) {
    const char* at = dir.empty() ? "." : dir.c_str();
    auto status = ownFolderStatus(dir);
    if (!status)
        return status.error();
    if (!*status || ((*status)->st_mode & 077) == 0)
        return {};
    if (::chmod(at, 0700) != 0) {
        log("directory ", quote(dir),
            " is open to other users and stays so: ", Error::fromErrno("chmod", errno));
        return {};
    }
    log("directory ", quote(dir), " was open to other users, made it private (0700)");
    return {};
}

Result<void> savePrivateFile(const std::string& path, std::string_view content) {
    std::filesystem::path target(path);
    std::string dir = target.parent_path().string();
    if (auto made = makePrivateDirectories(dir); !made)
        return made;
    if (auto own = checkPrivateDirectory(dir); !own)
        return own;

    // An existing file is replaced only when this user may write it. Renaming over it needs
    // no more than a writable directory, and would throw away what a file holds that the
    // agent could not read or write itself (the pairings in a file left behind by another
    // user, say); refused here, it stays on disk until its permissions are put right.
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        UniqueFd writable(
            ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        if (!writable.valid())
            return Error::fromErrno("open " + path, errno);
    }

    // mkstemp opens with 0600 filtered by the umask; the mode is then set outright.
    std::string temporaryName = ".";
    temporaryName += target.filename().string();
    temporaryName += ".XXXXXX";
    std::string temporary = (target.parent_path() / temporaryName).string();
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid())
        return Error::fromErrno("create " + temporary, errno);
    auto fail = [&](Error e) -> Result<void> {
        ::unlink(temporary.c_str());
        return e;
    };
    if (fchmod(fd.get(), exists ? st.st_mode & 07777 : 0600) != 0) {
        return fail(Error::fromErrno("chmod " + temporary, errno));
    }
    if (auto written = writeAll(fd.get(), content, "write " + temporary); !written) {
        return fail(written.error());
    }
    if (fsync(fd.get()) != 0)
        return fail(Error::fromErrno("sync " + temporary, errno));
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(Error::fromErrno("rename " + temporary + " to " + path, errno));
    }
    return syncDirectory(dir);
}

}  // namespace qv
