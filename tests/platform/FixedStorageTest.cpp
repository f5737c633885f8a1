/*
 * Checks how a mount is found in a mountinfo table and whether the file system on it counts as
 * fixed storage. A literal mount table and a fake sysfs and /dev tree describe the same imaginary
 * machine and are tied together by major:minor numbers, so a new row usually needs a matching
 * disk. The tests go from parsing one row, through judging a parsed mount against the tree, to
 * judging an open descriptor by its mount id, and end with answers kept between calls. The
 * descriptor tests ask the kernel for real mount ids and write small tables around them.
 */
#include "platform/FixedStorage.h"

#include "common/UniqueFd.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// The mounts of a laptop with its own disks, a few plugged in, an image and
// some served from elsewhere, as /proc/self/mountinfo writes them.
constexpr std::string_view mountinfo =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "23 22 0:33 /@home /home rw,relatime shared:30 - btrfs /dev/mapper/luks-home rw,ssd,subvolid=257,subvol=/@home\n"
    "24 22 0:24 / /tmp rw,nosuid,nodev shared:2 - tmpfs tmpfs rw,size=8G\n"
    "25 22 7:0 / /mnt/image rw,relatime shared:40 - ext4 /dev/loop0 rw\n"
    "26 22 8:17 / /media/a/USB\\040STICK rw,nosuid,nodev,relatime shared:50 - ext4 /dev/sdb1 rw\n"
    "27 22 8:33 / /data rw,relatime shared:51 - xfs /dev/sdc1 rw\n"
    "28 22 0:50 / /home/a/remote rw,nosuid,nodev,relatime shared:60 - fuse.sshfs a@host:/srv rw,user_id=1000\n"
    "29 22 0:51 / /net rw,relatime shared:61 - nfs4 server:/export rw,vers=4.2\n"
    "30 22 0:52 / /var/lib/containers/merged rw,relatime - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n"
    "31 22 43:0 / /srv/nbd rw,relatime - ext4 /dev/nbd0 rw\n"
    "32 22 8:49 / /media/a/backup rw,relatime shared:70 - ext4 /dev/sdd1 rw\n"
    "33 22 179:1 / /media/a/card rw,relatime - ext4 /dev/mmcblk1p1 rw\n"
    "34 22 179:9 / /boot rw,relatime - ext4 /dev/mmcblk0p1 rw\n"
    "35 22 254:1 / /mnt/sealed rw,relatime - ext4 /dev/mapper/image-crypt rw\n"
    "36 22 9:0 / /srv/raid rw,relatime - ext4 /dev/md0 rw\n"
    "37 22 8:33 / /media/a/windows rw,relatime - ntfs3 /dev/sdc1 rw,uid=1000\n"
    "38 22 252:0 / /var/cache/zram rw,relatime - ext4 /dev/zram0 rw\n"
    "39 22 259:2 /srv /srv rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "40 22 259:6 / /var rw,relatime - ext4 /dev/nvme1n1p1 rw\n"
    "41 22 259:8 / /mnt/fabric rw,relatime - ext4 /dev/nvme2n1 rw\n";

// A sysfs and /dev of that machine: each disk's folder where its bus puts
// it, its partitions inside it, and the links /sys/dev/block,
// /sys/class/block and /dev/mapper make to them.
class Machine {
public:
    // The numbers given here have to match the table above. Mount 27, for example, carries 8:33,
    // which is the sdc1 partition created under sdc below. A disk left out here would make its
    // mount read as not fixed, for the wrong reason.
    Machine()
    {
        const std::string pci = "devices/pci0000:00/";
        const std::string usb = pci + "0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
        disk(pci + "0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1", "259:0", "0",
             {{"nvme0n1p2", "259:2"}, {"nvme0n1p3", "259:3"}});
        disk("devices/virtual/block/dm-0", "dm-0", "254:0", "0", {}, {"nvme0n1p3"});
        // Mount 23 carries the anonymous number 0:33, for which no link exists below
        // sys/dev/block. Its source is therefore the only way to the disk: this link leads to
        // dm-0, and the slaves entry of dm-0 leads to nvme0n1p3.
        link("dev/mapper/luks-home", "../dm-0");
        disk("devices/virtual/block/loop0", "loop0", "7:0", "0");
        std::filesystem::create_directories(root_ / "sys/devices/virtual/block/loop0/loop");
        write("sys/devices/virtual/block/loop0/loop/backing_file", "/home/a/disk.img\n");
        // This stick has two marks against it, the removable flag and a USB folder in its path.
        // The sdd disk further down has only the second.
        disk(usb + "sdb", "sdb", "8:16", "1", {{"sdb1", "8:17"}});
        disk(pci + "0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc", "sdc", "8:32", "0", {{"sdc1", "8:33"}});
        disk("devices/virtual/block/nbd0", "nbd0", "43:0", "0");
        // The removable flag is 0 here, as it is for the SATA disks. Only the usb3 part of the
        // path sets this disk apart, so mount 32 fails if the flag alone is believed.
        disk(pci + "0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdd", "sdd", "8:48", "0",
             {{"sdd1", "8:49"}});
        const std::string mmc = "devices/platform/soc/fe310000.mmc/mmc_host/";
        // The SD card and the eMMC below it both report removable 0 and sit under the same kind of
        // controller. The word in their type file is what differs, and mounts 33 and 34 expect
        // opposite answers from it.
        disk(mmc + "mmc1/mmc1:aaaa/block/mmcblk1", "mmcblk1", "179:0", "0", {{"mmcblk1p1", "179:1"}});
        write("sys/" + mmc + "mmc1/mmc1:aaaa/type", "SD\n");
        // The target is resolved from the mmcblk1 folder: one step up is block, two is mmc1:aaaa,
        // three is mmc1, and from there mmc1:aaaa is the card's folder with the type file in it.
        link("sys/" + mmc + "mmc1/mmc1:aaaa/block/mmcblk1/device", "../../../mmc1:aaaa");
        disk(mmc + "mmc0/mmc0:0001/block/mmcblk0", "mmcblk0", "179:8", "0", {{"mmcblk0p1", "179:9"}});
        write("sys/" + mmc + "mmc0/mmc0:0001/type", "MMC\n");
        link("sys/" + mmc + "mmc0/mmc0:0001/block/mmcblk0/device", "../../../mmc0:0001");
        disk("devices/virtual/block/loop1", "loop1", "7:1", "0");
        std::filesystem::create_directories(root_ / "sys/devices/virtual/block/loop1/loop");
        // The number 254:1 belongs to mount 35. The device below it is a loop device, so a
        // device-mapper disk has to be judged by what it stands on and not by its own folder,
        // which looks just like that of dm-0.
        disk("devices/virtual/block/dm-1", "dm-1", "254:1", "0", {}, {"loop1"});
        disk(pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda", "8:0", "0", {{"sda2", "8:2"}});
        disk(pci + "0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sde", "sde", "8:64", "0", {{"sde2", "8:66"}});
        // Two members on separate SATA disks, so that an array with more than one slave is
        // covered. Mount 36 expects it to be fixed.
        disk("devices/virtual/block/md0", "md0", "9:0", "0", {}, {"sda2", "sde2"});
        // Like nbd0, this disk lies under devices/virtual and has no slaves, yet mount 38 is
        // expected to be fixed and mount 31 is not. A virtual path therefore settles nothing by
        // itself.
        disk("devices/virtual/block/zram0", "zram0", "252:0", "0");
        // NVMe namespaces under native multipath: a virtual head in the
        // subsystem's folder, beside links to the subsystem's controllers.
        const std::string local = "devices/virtual/nvme-subsystem/nvme-subsys1/";
        // The path of this head names no bus, so the answer has to come from the transport file of
        // the controller linked beside it. It says pcie here and tcp for nvme2n1 below, which is
        // the one difference between mounts 40 and 41 that matters.
        disk(local + "nvme1n1", "nvme1n1", "259:5", "0", {{"nvme1n1p1", "259:6"}});
        write("sys/" + pci + "0000:00:1c.0/0000:3e:00.0/nvme/nvme1/transport", "pcie\n");
        // Resolved from the nvme-subsys1 folder, three steps up is devices, where the pci0000:00
        // tree begins. The fabric link below needs only two steps, because its controller lies
        // under devices/virtual as well.
        link("sys/" + local + "nvme1", "../../../pci0000:00/0000:00:1c.0/0000:3e:00.0/nvme/nvme1");
        const std::string fabric = "devices/virtual/nvme-subsystem/nvme-subsys2/";
        disk(fabric + "nvme2n1", "nvme2n1", "259:8", "0");
        write("sys/devices/virtual/nvme-fabrics/ctl/nvme2/transport", "tcp\n");
        link("sys/" + fabric + "nvme2", "../../nvme-fabrics/ctl/nvme2");
    }

    // The constructor writes no mountinfo file at this path. Tests that judge parsed mounts do not
    // need one, and those that judge descriptors write their own first.
    FixedStorage::Roots roots() const
    {
        return {.mountinfo = (root_ / "mountinfo").string(), .sys = (root_ / "sys").string(), .dev = (root_ / "dev").string()};
    }
    fs::path root() const { return root_; }

    // Opening the stream truncates the file, so a second call replaces the text. The descriptor
    // tests rely on this to change the mount table between two questions.
    void write(const std::string& relative, const std::string& text)
    {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }
    // The target is stored as given and is not checked. A relative one is resolved from the folder
    // that holds the link, not from the root of the tree. A link that already exists makes
    // create_symlink throw, so each number and name may be used just once.
    void link(const std::string& relative, const std::string& target)
    {
        fs::create_directories((root_ / relative).parent_path());
        fs::create_symlink(target, root_ / relative);
    }

private:
    // A whole disk at `place` below /sys, its partitions, and the devices it stands on.
    void disk(const std::string& place, const std::string& name, const std::string& numbers, const std::string& removable,
              const std::map<std::string, std::string>& partitions = {}, const std::vector<std::string>& slaves = {})
    {
        const std::string folder = "sys/" + place;
        // Both link folders, sys/dev/block and sys/class/block, lie two levels below sys, so one
        // prefix serves both. From sys/dev/block/8:32 the target ../../devices/... arrives at
        // sys/devices/...
        const std::string up = "../../";
        write(folder + "/dev", numbers + "\n");
        // Only the whole disk gets this attribute. For a partition such as sdc1 it has to be
        // looked up one folder higher, in sdc.
        write(folder + "/removable", removable + "\n");
        link("sys/dev/block/" + numbers, up + place);
        link("sys/class/block/" + name, up + place);
        // An empty regular file takes the place of the device node, since making a real one needs
        // privileges. Partitions get none: the mounts on them carry real device numbers that
        // sys/dev/block can resolve.
        write("dev/" + name, "");
        for (const auto& [partition, partitionNumbers] : partitions) {
            write(folder + "/" + partition + "/dev", partitionNumbers + "\n");
            write(folder + "/" + partition + "/partition", "1\n");
            link("sys/dev/block/" + partitionNumbers, up + place + "/" + partition);
            link("sys/class/block/" + partition, up + place + "/" + partition);
        }
        for (const std::string& slave : slaves) link(folder + "/slaves/" + slave, "../../" + slave);
    }

    TestSupport::TempDir directory_;
    // Initialised from directory_, so it must stay declared after it: members are initialised in
    // the order of their declaration.
    fs::path root_{directory_.path()};
};

} // namespace

TEST(FixedStorage, AMountIsFoundByItsIdWithItsFieldsUnescaped)
{
    // The numbers come from 8:17. The type and source stand behind the lone dash, whose position
    // varies with the number of optional fields such as shared:50 before it.
    const auto mount = FixedStorage::mountOf(mountinfo, 26);
    ASSERT_TRUE(mount);
    EXPECT_EQ(*mount, (FixedStorage::Mount{.id = 26, .major = 8, .minor = 17, .type = "ext4", .source = "/dev/sdb1"}));
    const auto served = FixedStorage::mountOf(mountinfo, 28);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->type, "fuse.sshfs");
    EXPECT_EQ(served->source, "a@host:/srv");
    // No optional fields at all, and an escaped space in the source.
    const auto spaced = FixedStorage::mountOf("7 1 8:1 / /x rw - ext4 /dev/disk\\040one rw\n", 7);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->source, "/dev/disk one");

    // Where a row is present and malformed, its id is 26, the one asked for, so the refusal comes
    // from the defect and not from a missed id. The escape \777 is octal for 511, more than the
    // 255 a byte can hold.
    const struct {
        const char* name;
        std::string_view text;
    } broken[] = {
        {"no such mount", mountinfo.substr(0, mountinfo.find('\n') + 1)},
        {"no separator", "26 22 8:17 / /m rw shared:50 ext4 /dev/sdb1 rw\n"},
        {"no source", "26 22 8:17 / /m rw - ext4\n"},
        {"device numbers", "26 22 8-17 / /m rw - ext4 /dev/sdb1 rw\n"},
        {"a cut escape", "26 22 8:17 / /m rw - ext4 /dev/sdb\\04\n"},
        {"an escape past a byte", "26 22 8:17 / /m rw - ext4 /dev/sdb\\777 rw\n"},
        {"empty", ""},
    };
    for (const auto& item : broken) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(FixedStorage::mountOf(item.text, 26));
    }
}

TEST(FixedStorage, OnlyLocalFileSystemsOnDisksFixedInTheMachineOrInMemoryAreFixed)
{
    Machine machine;
    // Several rows differ from a neighbour in one trait. Mounts 27 and 37 share the device 8:33,
    // so only the file system type can turn the answer, while 27 and 32 both claim not to be
    // removable and differ in their bus.
    const struct {
        std::uint64_t id;
        const char* what;
        bool fixed;
    } cases[] = {
        {22, "ext4 on a partition of an NVMe disk", true},
        {39, "a bind mount of it", true},
        {23, "btrfs on device-mapper over an NVMe partition, named by its source", true},
        {24, "tmpfs", true},
        {27, "xfs on a SATA disk", true},
        {34, "an eMMC soldered to the board", true},
        {36, "RAID over two SATA disks", true},
        {38, "a disk in memory", true},
        {40, "an NVMe namespace under native multipath, over the PCIe bus", true},
        {41, "an NVMe namespace reached over TCP", false},
        {25, "a disk image through a loop device", false},
        {26, "a USB stick", false},
        {32, "a USB disk that calls itself fixed", false},
        {33, "an SD card", false},
        {31, "a network block device", false},
        {35, "device-mapper over a loop device", false},
        {28, "FUSE", false},
        {29, "NFS", false},
        {30, "overlay", false},
        {37, "another system's file system on a fixed disk", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        const auto mount = FixedStorage::mountOf(mountinfo, item.id);
        ASSERT_TRUE(mount);
        EXPECT_EQ(FixedStorage::fixed(*mount, machine.roots()), item.fixed);
    }
}

TEST(FixedStorage, WhatCannotBeReadIsNotFixed)
{
    Machine machine;
    const auto roots = machine.roots();
    // The first number has no link in sys/dev/block. The others have major 0, which leaves only
    // the source to go by: a bare name, a path that reaches /dev only after its dots are resolved,
    // and one that starts in /dev but climbs out of it.
    const struct {
        const char* name;
        FixedStorage::Mount mount;
    } cases[] = {
        {"a device sysfs does not know", {.id = 1, .major = 8, .minor = 200, .type = "ext4", .source = "/dev/sdz"}},
        {"an anonymous device named by no device", {.id = 1, .major = 0, .minor = 40, .type = "btrfs", .source = "pool"}},
        {"a source outside /dev", {.id = 1, .major = 0, .minor = 40, .type = "btrfs", .source = "/tmp/../dev/sdc1"}},
        {"a source that leaves /dev", {.id = 1, .major = 0, .minor = 40, .type = "btrfs", .source = "/dev/../sys/dev"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(FixedStorage::fixed(item.mount, roots));
    }
    // A disk whose removable attribute cannot be read.
    const FixedStorage::Mount sata{.id = 27, .major = 8, .minor = 33, .type = "xfs", .source = "/dev/sdc1"};
    // Asserted before the attribute is removed, so that the changed answer below can only come
    // from its absence.
    ASSERT_TRUE(FixedStorage::fixed(sata, roots));
    // The path repeats the place given to sdc in Machine. If the two drift apart, fs::remove
    // quietly returns false and the expectation below fails.
    fs::remove(machine.root() / "sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc/removable");
    EXPECT_FALSE(FixedStorage::fixed(sata, roots));
}

TEST(FixedStorage, AnOpenFileIsJudgedByTheMountThatHoldsIt)
{
    const UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(proc);
    // Without roots given, this asks about the running system and not the fake one.
    EXPECT_FALSE(FixedStorage::holds(proc.get())) << "/proc is no disk";

    Machine machine;
    TestSupport::TempDir directory;
    const UniqueFd folder(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    struct statx status {};
    // An empty path with AT_EMPTY_PATH asks about the descriptor itself. The mount id it returns
    // is the number a mountinfo row starts with.
    ASSERT_EQ(::statx(folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &status), 0);
    // The kernel sets this bit only if it filled in the mount id. Without the check, a zero id
    // could end up in the tables below.
    ASSERT_TRUE(status.stx_mask & STATX_MNT_ID);
    const std::string id = std::to_string(status.stx_mnt_id);
    const std::string other = std::to_string(status.stx_mnt_id + 1000);
    // The other mount comes first and has the opposite type, so taking the first row instead of
    // the matching one gives the wrong answer in both of the first two cases.
    const struct {
        const char* name;
        std::string text;
        bool fixed;
    } cases[] = {
        {"its mount in memory", other + " 1 0:98 / /y rw - nfs4 s:/y rw\n" + id + " 1 0:99 / /x rw - tmpfs tmpfs rw\n", true},
        {"its mount served", other + " 1 0:98 / /y rw - tmpfs tmpfs rw\n" + id + " 1 0:99 / /x rw - nfs4 s:/x rw\n", false},
        {"only another mount", other + " 1 0:99 / /x rw - tmpfs tmpfs rw\n", false},
    };
    auto roots = machine.roots();
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        machine.write("mountinfo", item.text);
        EXPECT_EQ(FixedStorage::holds(folder.get(), roots), item.fixed);
    }
    roots.mountinfo = (machine.root() / "missing").string();
    EXPECT_FALSE(FixedStorage::holds(folder.get(), roots));
}

TEST(FixedStorage, AnAnswerIsKeptForItsMountAndDeviceOnly)
{
    Machine machine;
    TestSupport::TempDir directory;
    const UniqueFd folder(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder && proc);
    struct statx status {};
    ASSERT_EQ(::statx(folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &status), 0);
    ASSERT_TRUE(status.stx_mask & STATX_MNT_ID);
    struct statx procStatus {};
    ASSERT_EQ(::statx(proc.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &procStatus), 0);
    // With one id for both, the last check on proc could not tell a kept answer from one handed to
    // the wrong mount.
    ASSERT_NE(procStatus.stx_mnt_id, status.stx_mnt_id);
    const auto line = [](std::uint64_t id, const char* type) {
        return std::to_string(id) + " 1 0:99 / /x rw - " + type + " none rw\n";
    };

    // Both mounts start as tmpfs and later turn into nfs4. After that, true can only be a kept
    // answer and false only a fresh reading. The answer for proc is first asked for after the
    // switch, so it must be false.
    machine.write("mountinfo", line(status.stx_mnt_id, "tmpfs") + line(procStatus.stx_mnt_id, "tmpfs"));
    FixedStorage::Answers answers(machine.roots());
    ASSERT_TRUE(answers.holds(folder.get()));
    // A file's table cannot report a change: what it says now is not read again.
    machine.write("mountinfo", line(status.stx_mnt_id, "nfs4") + line(procStatus.stx_mnt_id, "nfs4"));
    EXPECT_TRUE(answers.holds(folder.get())) << "the same mount and device read again";
    const UniqueFd again(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(answers.holds(again.get())) << "another descriptor of the same mount read again";
    EXPECT_FALSE(answers.holds(proc.get())) << "another mount given the first one's answer";

    auto missing = machine.roots();
    missing.mountinfo = (machine.root() / "missing").string();
    // The table does not exist when this object is made, so there is nothing to watch for changes.
    // The first false must then not be kept, and the file written afterwards has to turn the
    // answer to true.
    FixedStorage::Answers unwatched(missing);
    EXPECT_FALSE(unwatched.holds(folder.get()));
    machine.write("missing", line(status.stx_mnt_id, "tmpfs"));
    EXPECT_TRUE(unwatched.holds(folder.get())) << "without a watched table an answer was kept";
}
