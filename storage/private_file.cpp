#include "storage/private_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"

namespace qv {
namespace {

// A name for a temporary file that no other save is likely to pick at the same moment.
std::string temporarySuffix() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Only uniqueness matters here, and O_EXCL guards it: the time will do.
        const auto now =
            static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(::getpid());
        for (size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<uint8_t>(now >> (8 * i));
    }
    std::string suffix;
    for (uint8_t byte : random)
        suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return suffix;
}

// Replaces `name` in the opened `folder` (`folderPath` names it in errors) with `content`
// and `mode`: a temporary file beside it, fsync, rename over the name, fsync of the folder.
Result<void> replaceInFolder(int folder, const std::string& folderPath, const std::string& name,
                             std::string_view content, mode_t mode) {
    const std::filesystem::path shownFolder(folderPath);
    std::string temporaryName;
    UniqueFd fd;
    int created = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryName = "." + name + "." + temporarySuffix();
        fd.reset(::openat(folder, temporaryName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        created = errno;
        if (fd.valid() || created != EEXIST)
            break;
    }
    const std::string temporary = (shownFolder / temporaryName).string();
    if (!fd.valid())
        return Error::fromErrno("create " + temporary, created);
    auto fail = [&](Error e) -> Result<void> {
        ::unlinkat(folder, temporaryName.c_str(), 0);
        return e;
    };
    // Set outright: the umask filtered the mode given to openat.
    if (fchmod(fd.get(), mode) != 0)
        return fail(Error::fromErrno("chmod " + temporary, errno));
    if (auto written = writeAll(fd.get(), content, "write " + temporary); !written)
        return fail(written.error());
    if (fsync(fd.get()) != 0)
        return fail(Error::fromErrno("sync " + temporary, errno));
    fd.reset();
    if (::renameat(folder, temporaryName.c_str(), folder, name.c_str()) != 0) {
        return fail(Error::fromErrno("rename " + temporary + " to " + (shownFolder / name).string(),
                                     errno));
    }
    if (fsync(folder) != 0)
        return Error::fromErrno("sync " + folderPath, errno);
    return {};
}

}  // namespace

namespace {

// What is left of an open file, read to its end; `path` names it in errors.
Result<std::string> readToEnd(int fd, const std::string& path) {
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno("read " + path, errno);
        if (n == 0)
            return content;
        content.append(buf, static_cast<size_t>(n));
    }
}

constexpr const char* kWhatToDoWithALink =
    "put the file itself in the link's place, or link to a regular file of your own in a "
    "folder that only you may write";

// The file that a symbolic link stands for: its folder, opened once and checked, and its
// name there. Every later step works relative to the opened folder, so a path that changes
// meanwhile sends no read and no write elsewhere.
struct LinkedFile {
    std::string link;  // the link's own path
    std::string text;  // what the link says, as the user wrote it
    UniqueFd folder;
    std::string folderPath;
    std::string name;

    std::string targetPath() const { return (std::filesystem::path(folderPath) / name).string(); }
    Error refused(const std::string& why) const {
        return Error(quote(link) + " is a symbolic link to " + quote(text) + ", which " + why +
                     ": " + kWhatToDoWithALink);
    }
};

// The folder of a link's target, when the link is this user's and the folder is theirs and
// closed to other users' writes: nobody else can then replace the file the link reaches.
Result<LinkedFile> followLink(const std::string& path, const struct stat& link) {
    if (link.st_uid != ::geteuid()) {
        return Error(quote(path) + " is a symbolic link of another user (uid " +
                     std::to_string(link.st_uid) + "): " + kWhatToDoWithALink);
    }
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0)
        return Error::fromErrno("read link " + path, errno);
    text.resize(static_cast<size_t>(length));

    // Joined, not resolved: the kernel resolves the folder's path when it is opened.
    std::filesystem::path target(text);
    if (target.is_relative())
        target = std::filesystem::path(path).parent_path() / target;
    LinkedFile file;
    file.link = path;
    file.text = text;
    file.name = target.filename().string();
    file.folderPath = target.parent_path().string();
    if (file.folderPath.empty())
        file.folderPath = ".";
    if (file.name.empty() || file.name == "." || file.name == "..")
        return file.refused("names no file");
    file.folder.reset(::open(file.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file.folder.valid())
        return file.refused(std::string("is in a folder that cannot be opened (") +
                            std::strerror(errno) + ")");
    struct stat folder {};
    if (::fstat(file.folder.get(), &folder) != 0)
        return Error::fromErrno("stat " + file.folderPath, errno);
    if (folder.st_uid != ::geteuid()) {
        return file.refused("is in a folder of another user (uid " + std::to_string(folder.st_uid) +
                            ")");
    }
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return file.refused("is in a folder that other users may write");
    return file;
}

struct OpenedFile {
    UniqueFd fd;
    struct stat status {};
};

// The link's target opened with `access` (O_RDONLY, or O_WRONLY to learn that it may be
// written), and only when it is a regular file of this user's: checked on the opened file
// itself, which no later change of names can swap.
Result<OpenedFile> openLinked(const LinkedFile& file, int access) {
    OpenedFile opened;
    opened.fd.reset(::openat(file.folder.get(), file.name.c_str(),
                             access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.fd.valid()) {
        if (errno == ENOENT)
            return file.refused("does not exist");
        if (errno == ELOOP)
            return file.refused("is another symbolic link");
        if (errno == EISDIR)  // opened for writing
            return file.refused("is not a regular file");
        return Error::fromErrno("open " + file.targetPath(), errno);
    }
    if (::fstat(opened.fd.get(), &opened.status) != 0)
        return Error::fromErrno("stat " + file.targetPath(), errno);
    if (!S_ISREG(opened.status.st_mode))
        return file.refused("is not a regular file");
    if (opened.status.st_uid != ::geteuid()) {
        return file.refused("belongs to another user (uid " + std::to_string(opened.status.st_uid) +
                            ")");
    }
    return opened;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Error::fromErrno("open " + path, errno);
    return readToEnd(fd.get(), path);
}

Result<std::optional<std::string>> readPrivateFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>();
        return Error::fromErrno("open " + path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
        auto linked = followLink(path, st);
        if (!linked)
            return linked.error();
        auto opened = openLinked(*linked, O_RDONLY);
        if (!opened)
            return opened.error();
        auto content = readToEnd(opened->fd.get(), linked->targetPath());
        if (!content)
            return content.error();
        return std::optional<std::string>(std::move(content).value());
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return Error::fromErrno("open " + path, errno);
    }
    auto content = readToEnd(fd.get(), path);
    if (!content)
        return content.error();
    return std::optional<std::string>(std::move(content).value());
}

bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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

    // Through a link of the user's own: beside the file it reaches, which must be one this
    // user may write, as below.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        auto linked = followLink(path, st);
        if (!linked)
            return linked.error();
        auto writable = openLinked(*linked, O_WRONLY);
        if (!writable)
            return writable.error();
        return replaceInFolder(linked->folder.get(), linked->folderPath, linked->name, content,
                               writable->status.st_mode & 07777);
    }

    // An existing file is replaced only when this user may write it. Renaming over it needs
    // no more than a writable directory, and would throw away what a file holds that the
    // agent could not read or write itself (the pairings in a file left behind by another
    // user, say); refused here, it stays on disk until its permissions are put right.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        UniqueFd writable(
            ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        if (!writable.valid())
            return Error::fromErrno("open " + path, errno);
    }
    const std::string folderPath = dir.empty() ? "." : dir;
    UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return Error::fromErrno("open " + folderPath, errno);
    return replaceInFolder(folder.get(), dir, target.filename().string(), content,
                           exists ? st.st_mode & 07777 : 0600);
}

}  // namespace qv
