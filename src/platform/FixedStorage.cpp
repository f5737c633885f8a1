#include "platform/FixedStorage.h"

#include "common/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace FixedStorage {

namespace {

// A sysfs attribute is a line; a block device has a handful of slaves.
constexpr std::size_t maxAttributeBytes = 4096;
constexpr std::size_t maxSlaves = 64;
// Device-mapper and RAID stack a few layers at most.
constexpr int maxLayers = 8;

// File systems whose bytes live on a block device of this machine; any other
// type (network, FUSE, overlay, a foreign system's disk format whose owner
// and mode are made up at mount time) is not fixed.
constexpr std::array<std::string_view, 10> diskTypes{"ext2", "ext3",    "ext4",   "xfs",    "btrfs",
                                                     "f2fs", "jfs",     "nilfs2", "reiserfs", "bcachefs"};
constexpr std::array<std::string_view, 2> memoryTypes{"tmpfs", "ramfs"};
// Block devices whose blocks another machine or a file serves.
constexpr std::array<std::string_view, 4> servedDevices{"loop", "nbd", "rbd", "drbd"};

std::optional<std::string> readBounded(const std::string& path, std::size_t limit)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string text;
    std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return text;
        if (text.size() + static_cast<std::size_t>(count) > limit) return std::nullopt;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

template <typename T>
bool decimal(std::string_view text, T& out)
{
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// "MAJOR:MINOR", as mountinfo and a block device's "dev" attribute write it.
bool deviceNumbers(std::string_view text, std::uint32_t& major, std::uint32_t& minor)
{
    const auto colon = text.find(':');
    return colon != std::string_view::npos && decimal(text.substr(0, colon), major) && decimal(text.substr(colon + 1), minor);
}

// mountinfo writes a space, tab, line feed and backslash in a field as three octal digits.
std::optional<std::string> unescaped(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (i + 3 >= field.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t digit = 1; digit <= 3; ++digit) {
            const char c = field[i + digit];
            if (c < '0' || c > '7') return std::nullopt;
            value = value * 8 + static_cast<unsigned>(c - '0');
        }
        if (value > 0xff) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 3;
    }
    return out;
}

bool exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::optional<std::string> resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::string_view lastName(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string attribute(const std::string& path)
{
    auto text = readBounded(path, maxAttributeBytes);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

// The device numbers of a block device by its kernel name.
bool numbersOf(const Roots& roots, std::string_view name, std::uint32_t& major, std::uint32_t& minor)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    return deviceNumbers(attribute(roots.sys + "/class/block/" + std::string(name) + "/dev"), major, minor);
}

// Whether an NVMe subsystem's every controller (the links "nvme<N>" in its
// folder) is on the PCIe bus; a subsystem without one is not.
bool overLocalControllers(const std::string& subsystem)
{
    std::vector<std::string> controllers;
    if (DIR* listing = ::opendir(subsystem.c_str())) {
        while (const dirent* item = ::readdir(listing)) {
            const std::string_view entry = item->d_name;
            if (!entry.starts_with("nvme") || entry.size() == 4
                || !std::all_of(entry.begin() + 4, entry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            controllers.emplace_back(entry);
            if (controllers.size() > maxSlaves) break;
        }
        ::closedir(listing);
    }
    if (controllers.empty() || controllers.size() > maxSlaves) return false;
    return std::all_of(controllers.begin(), controllers.end(),
                       [&](const std::string& controller) { return attribute(subsystem + "/" + controller + "/transport") == "pcie"; });
}

// A whole disk of this machine: on a local bus, not removable, not served by
// another machine or a file; a stacked device (device-mapper, RAID) when each
// device beneath it is one; a disk in memory.
bool fixedBlock(const Roots& roots, std::uint32_t major, std::uint32_t minor, int layer)
{
    if (layer > maxLayers) return false;
    const auto devices = resolved(roots.sys + "/devices");
    const auto node = resolved(roots.sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    if (!devices || !node || !node->starts_with(*devices + "/")) return false;
    // A partition's attributes that matter are its disk's.
    std::string disk = *node;
    if (exists(disk + "/partition")) disk.resize(disk.rfind('/'));
    const std::string_view name = lastName(disk);
    if (exists(disk + "/loop")
        || std::any_of(servedDevices.begin(), servedDevices.end(), [&](std::string_view prefix) { return name.starts_with(prefix); })) {
        return false;
    }
    if (attribute(disk + "/removable") != "0") return false;

    std::vector<std::string> slaves;
    if (DIR* listing = ::opendir((disk + "/slaves").c_str())) {
        while (const dirent* item = ::readdir(listing)) {
            const std::string_view slave = item->d_name;
            if (slave == "." || slave == "..") continue;
            slaves.emplace_back(slave);
            if (slaves.size() > maxSlaves) break;
        }
        ::closedir(listing);
    }
    if (slaves.size() > maxSlaves) return false;
    if (!slaves.empty()) {
        return std::all_of(slaves.begin(), slaves.end(), [&](const std::string& slave) {
            std::uint32_t slaveMajor = 0, slaveMinor = 0;
            return numbersOf(roots, slave, slaveMajor, slaveMinor) && fixedBlock(roots, slaveMajor, slaveMinor, layer + 1);
        });
    }
    const std::string_view place = std::string_view(disk).substr(devices->size());
    // An NVMe namespace of a kernel with native multipath is a virtual head
    // over its subsystem's controllers: fixed when each is on the PCIe bus,
    // not reached over a network (TCP, RDMA, Fibre Channel).
    if (place.starts_with("/virtual/nvme-subsystem/")) return overLocalControllers(disk.substr(0, disk.rfind('/')));
    if (place.starts_with("/virtual/")) return name.starts_with("zram") || name.starts_with("ram");
    // Plugged in by cable or card, or reached over iSCSI.
    if (place.find("/usb") != std::string_view::npos || place.find("/session") != std::string_view::npos) return false;
    if (place.find("/mmc_host/") != std::string_view::npos) return attribute(disk + "/device/type") == "MMC";
    return true;
}

// The block device a mount of anonymous device numbers (btrfs) names as its source.
bool sourceDevice(const Roots& roots, std::string_view source, std::uint32_t& major, std::uint32_t& minor)
{
    if (!source.starts_with("/dev/")) return false;
    const auto dev = resolved(roots.dev);
    const auto node = resolved(roots.dev + std::string(source.substr(4)));
    if (!dev || !node || !node->starts_with(*dev + "/")) return false;
    return numbersOf(roots, lastName(*node), major, minor);
}

} // namespace

std::optional<Mount> mountOf(std::string_view mountinfo, std::uint64_t id)
{
    while (!mountinfo.empty()) {
        const auto feed = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, feed);
        mountinfo.remove_prefix(feed == std::string_view::npos ? mountinfo.size() : feed + 1);
        const auto next = [&line](std::string_view& field) {
            if (line.empty()) return false;
            const auto space = line.find(' ');
            field = line.substr(0, space);
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
            return !field.empty();
        };
        std::string_view field;
        std::uint64_t lineId = 0;
        if (!next(field) || !decimal(field, lineId) || lineId != id) continue;
        Mount mount;
        mount.id = lineId;
        std::string_view parent, numbers, root, point, options;
        if (!next(parent) || !next(numbers) || !deviceNumbers(numbers, mount.major, mount.minor) || !next(root)
            || !next(point) || !next(options)) {
            return std::nullopt;
        }
        // Optional fields up to the lone "-".
        do {
            if (!next(field)) return std::nullopt;
        } while (field != "-");
        std::string_view type, source;
        if (!next(type) || !next(source)) return std::nullopt;
        auto typeText = unescaped(type);
        auto sourceText = unescaped(source);
        if (!typeText || !sourceText) return std::nullopt;
        mount.type = std::move(*typeText);
        mount.source = std::move(*sourceText);
        return mount;
    }
    return std::nullopt;
}

bool fixed(const Mount& mount, const Roots& roots)
{
    if (std::find(memoryTypes.begin(), memoryTypes.end(), mount.type) != memoryTypes.end()) return true;
    if (std::find(diskTypes.begin(), diskTypes.end(), mount.type) == diskTypes.end()) return false;
    std::uint32_t major = mount.major, minor = mount.minor;
    if (major == 0 && !sourceDevice(roots, mount.source, major, minor)) return false;
    return fixedBlock(roots, major, minor, 0);
}

bool holds(int fd, const Roots& roots)
{
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0
        || (status.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    const auto mountinfo = readBounded(roots.mountinfo, maxMountinfoBytes);
    if (!mountinfo) return false;
    const auto mount = mountOf(*mountinfo, status.stx_mnt_id);
    return mount && fixed(*mount, roots);
}

Answers::Answers(Roots roots)
    : roots_(std::move(roots))
    // Opened before the first answer, so any change after it is reported.
    , table_(::open(roots_.mountinfo.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))
{
}

bool Answers::holds(int fd)
{
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0
        || (status.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    const std::pair key{static_cast<std::uint64_t>(status.stx_mnt_id),
                        static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor))};
    const std::lock_guard lock(mutex_);
    // A mount id comes again after its mount goes; each poll reports a change once.
    pollfd watch{.fd = table_.get(), .events = POLLPRI, .revents = 0};
    if (!table_ || (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0)) kept_.clear();
    if (const auto found = kept_.find(key); found != kept_.end()) return found->second;
    const bool answer = FixedStorage::holds(fd, roots_);
    // Without the table open no change could be seen: nothing is kept.
    if (table_) kept_.emplace(key, answer);
    return answer;
}

bool holdsKept(int fd)
{
    // Never destroyed: a check on another thread may still run at the exit.
    static auto* const answers = new Answers;
    return answers->holds(fd);
}

} // namespace FixedStorage
