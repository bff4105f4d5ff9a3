/*
 * Writes zip archives with ZipWriter, reads them back with read_zip_members, and checks the result
 * three ways: the recorded ZipEntry fields, raw bytes at fixed offsets of the zip headers, and the
 * verdicts of unzip and python's zipfile. The helpers build a fixed member set, write it to a
 * temporary file and return the file's bytes, so reader tests can damage a copy of a known-good
 * archive. Each damage case expects one exact error string, and a seeded random pass only requires
 * that reading does not crash.
 */
#include "util/zipf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

#include "support/test_util.h"
#include "util/byte_samples.h"
#include "util/deflate.h"
#include "util/files.h"
#include "util/text.h"

namespace tsl {
namespace {

using test::Bytes;
using test::bytes_of;
using test::random_bytes;
using test::u16_at;
using test::u32_at;



// Stores v little-endian in four bytes starting at at; for example set32(b, 0, 0x01020304) leaves
// b[0..3] as 04 03 02 01. The caller must leave room for all four bytes.
void set32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

struct Member {
  std::string name;
  Bytes data;
  // Only a request: the writer may still store the member, as the empty and noise.bin members
  // show.
  bool deflate;
};

// The order matters, because RecordsMethodSizesAndCrcPerMember pairs these members by index with
// its table of expected methods.
std::vector<Member> sample_members() {
  std::string text;
  // 2000 lines built from only 37 distinct values repeat heavily, so deflate must come out smaller
  // than the input.
  for (int k = 0; k < 2000; ++k) text += "line " + std::to_string(k % 37) + " of the build log\n";
  return {
      {"report.json", bytes_of("{\"ok\": true, \"tiles\": [1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3]}"), true},
      {"empty.txt", {}, true},
      {"log.txt", bytes_of(text), true},
      {"seams.jpg", random_bytes(5000, 1), false},
      {"noise.bin", random_bytes(3000, 2), true},  // deflate does not help: stored
      {"images/Ünïcode ß.jpg", bytes_of("jpeg bytes"), false},
  };
}

// Adds the members in order. When asked, it copies the writer's entries before finish() and
// returns the bytes of the finished file. Failures are reported with EXPECT, so the calling test
// carries on.
Bytes write_archive(const std::filesystem::path& path, const std::vector<Member>& members, std::vector<ZipEntry>* entries = nullptr) {
  auto w = ZipWriter::create(path);
  EXPECT_TRUE(w.has_value()) << w.error();
  for (const auto& m : members) {
    auto r = w->add(m.name, m.data, m.deflate);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  if (entries) *entries = w->entries;
  auto r = w->finish();
  EXPECT_TRUE(r.has_value()) << r.error();
  return test::read_file_bytes(path);
}

TEST(ZipWriter, RecordsMethodSizesAndCrcPerMember) {
  test::TempDir dir;
  auto members = sample_members();
  std::vector<ZipEntry> entries;
  write_archive(dir / "a.zip", members, &entries);
  ASSERT_EQ(entries.size(), members.size());
  // json and log are deflated (8). The empty member and noise.bin asked for deflate but are stored
  // (0), as are the two members written stored.
  const uint16_t methods[] = {8, 0, 8, 0, 0, 0};
  for (size_t k = 0; k < members.size(); ++k) {
    SCOPED_TRACE(members[k].name);
    EXPECT_EQ(entries[k].name, members[k].name);
    EXPECT_EQ(entries[k].method, methods[k]);
    EXPECT_EQ(entries[k].size, members[k].data.size());
    EXPECT_EQ(entries[k].crc32, crc32_bytes(members[k].data));
    if (methods[k] == 0) EXPECT_EQ(entries[k].compressed_size, entries[k].size);
    else EXPECT_LT(entries[k].compressed_size, entries[k].size);
  }
  // The CRC-32 of no data is 0.
  EXPECT_EQ(entries[1].crc32, 0u);
  EXPECT_EQ(entries[0].offset, 0u);
  // A local header is 30 fixed bytes followed by the name and then the data, with no extra field.
  // "report.json" has 11 bytes, so the second member starts at 41 plus the first compressed size.
  EXPECT_EQ(entries[1].offset, 30 + entries[0].name.size() + entries[0].compressed_size);
}

TEST(ZipWriter, EmptyArchiveIsTheBareEndRecord) {
  test::TempDir dir;
  Bytes z = write_archive(dir / "e.zip", {});
  // With no members the file is only the 22-byte end record: its signature followed by 18 zero
  // bytes of counts, sizes, offset and comment length.
  Bytes want = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(z, want);
  auto back = read_zip_members(z);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->empty());
}

TEST(ZipWriter, ReadsBackWhatItWrote) {
  test::TempDir dir;
  auto members = sample_members();
  auto back = read_zip_members(write_archive(dir / "a.zip", members));
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    EXPECT_EQ((*back)[k].name, members[k].name);
    EXPECT_EQ((*back)[k].data, members[k].data) << members[k].name;
  }
}

// The members' sizes are checked against the limit before anything is inflated: a few bytes
// of deflate data can claim gigabytes.
TEST(ReadZipMembers, StopsAtTheContentLimit) {
  test::TempDir dir;
  // The two members hold 1000 bytes together, so a limit of 1000 passes and 999 fails. The limit
  // therefore counts the total and includes its bound.
  const std::vector<Member> members = {{"a", std::vector<uint8_t>(600, 0), true}, {"b", std::vector<uint8_t>(400, 1), true}};
  const std::vector<uint8_t> archive = write_archive(dir / "a.zip", members);
  EXPECT_TRUE(read_zip_members(archive, 1000).has_value());
  auto over = read_zip_members(archive, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "zip content larger than 999 bytes");
}

TEST(ZipWriter, ReportsTheSystemsErrors) {
  test::TempDir dir;
  // Creating a file inside directories that don't exist must fail with the system's ENOENT text.
  auto missing = ZipWriter::create(dir / "no" / "such" / "dir.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  // /dev/full opens normally, but every write to it fails with ENOSPC.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto w = ZipWriter::create("/dev/full");
  ASSERT_TRUE(w.has_value()) << w.error();
  std::string error;
  // Up to four stored members of 10000 bytes each, stopping at the first add that fails.
  for (int k = 0; k < 4 && error.empty(); ++k) {  // the 8 KiB buffer hides the first writes
    auto r = w->add(format("m{}", k), random_bytes(10000, static_cast<uint32_t>(k)), false);
    if (!r) error = r.error();
  }
  // If every add stayed in the buffer, the flush in finish() has to report the error.
  if (error.empty()) {
    auto r = w->finish();
    ASSERT_FALSE(r.has_value());
    error = r.error();
  }
  EXPECT_EQ(error, os_error_text(ENOSPC));
}

// --- outside oracles -----------------------------------------------------------------------

// unzip -t and python's zipfile.testzip on an archive, and python's listing of names, sizes
// and CRCs, one "name size crc" line per member.
struct OracleResult {
  // True only when unzip -t exits with status 0.
  bool unzip_ok = false;
  // Combined stdout and stderr, shown when the check fails.
  std::string unzip_out;
  // The python listing, or "python failed: " followed by its output.
  std::string python_out;
};

OracleResult check_with_outside_tools(const std::filesystem::path& zip) {
  OracleResult o;
  auto u = test::run_command("unzip -tq " + test::shell_quote(zip.string()));
  o.unzip_ok = u.exit_code == 0;
  o.unzip_out = u.out + u.err;
  // The script exits 1 at the first member that fails testzip. It prints names through
  // unicode_escape so that non-ASCII names come out as plain ASCII.
  auto p = test::run_command(test::python3() + " -c " + test::shell_quote(R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None: print('bad member', bad); sys.exit(1)
for i in z.infolist():
    data = z.read(i)
    print(i.filename.encode('unicode_escape').decode(), len(data), zlib.crc32(data))
)") + " " + test::shell_quote(zip.string()));
  o.python_out = p.exit_code == 0 ? p.out : "python failed: " + p.out + p.err;
  return o;
}

// Builds the same "name size crc" lines from the members themselves. It escapes each name by
// running python, so both sides escape it the same way.
std::string expected_listing(const std::vector<Member>& members) {
  // Names are compared through python's unicode_escape of the decoded name.
  std::string s;
  for (const auto& m : members) {
    std::string escaped;
    auto run = test::run_command(test::python3() + " -c " +
                                 test::shell_quote("import sys; print(sys.argv[1].encode('unicode_escape').decode())") +
                                 " " + test::shell_quote(m.name));
    // Drops the newline that print adds.
    escaped = run.out.substr(0, run.out.size() - 1);
    s += format("{} {} {}\n", escaped, m.data.size(), crc32_bytes(m.data));
  }
  return s;
}

TEST(ZipWriter, ArchivesPassUnzipAndPython) {
  TSL_REQUIRE_TOOL("unzip");
  TSL_REQUIRE_TOOL(test::python3());
  test::TempDir dir;
  auto members = sample_members();
  write_archive(dir / "a.zip", members);
  auto o = check_with_outside_tools(dir / "a.zip");
  EXPECT_TRUE(o.unzip_ok) << o.unzip_out;
  EXPECT_EQ(o.python_out, expected_listing(members));
}

// 65535 members need the zip64 end records; 65534 do not.
TEST(ZipWriter, MemberCountsAtTheZip64Limit) {
  TSL_REQUIRE_TOOL("unzip");
  TSL_REQUIRE_TOOL(test::python3());
  test::TempDir dir;
  // Counts on both sides of 65535, the first count that needs zip64.
  for (size_t count : {65534u, 65535u, 65536u}) {
    SCOPED_TRACE(count);
    auto path = dir / format("m{}.zip", count);
    {
      auto w = ZipWriter::create(path);
      ASSERT_TRUE(w.has_value());
      for (size_t k = 0; k < count; ++k) {
        std::string body = std::to_string(k * 7919);
        // Every 1000th member is deflated, so stored and deflated members are mixed.
        ASSERT_TRUE(w->add(format("f{}", k), bytes_of(body), k % 1000 == 0).has_value());
      }
      ASSERT_TRUE(w->finish().has_value());
    }
    Bytes z = test::read_file_bytes(path);
    // The writer adds no archive comment, so the end record is the last 22 bytes.
    const size_t end = z.size() - 22;
    ASSERT_EQ(u32_at(z, end), 0x06054B50u);
    // 65535 itself needs zip64, because 0xFFFF in the 16-bit count is the marker that sends
    // readers to the zip64 record.
    const bool zip64 = count >= 65535;
    // Offset 10 of the end record holds the 16-bit total entry count. Offset 16 holds the 32-bit
    // directory offset, which must be all ones exactly when zip64 is used.
    EXPECT_EQ(u16_at(z, end + 10), zip64 ? 0xFFFF : count);
    EXPECT_EQ(u32_at(z, end + 16) == 0xFFFFFFFFu, zip64);
    // The zip64 locator takes the 20 bytes just before the end record.
    EXPECT_EQ(u32_at(z, end - 20) == 0x07064B50u, zip64);
    if (zip64) {
      // The locator keeps the 64-bit offset of the zip64 end record at its offset 8, which is end
      // - 12. This reads its low 32 bits.
      const size_t end64 = static_cast<size_t>(u32_at(z, end - 12));
      EXPECT_EQ(u32_at(z, end64), 0x06064B50u);
      // Offset 32 of the zip64 end record holds the total entry count.
      EXPECT_EQ(u32_at(z, end64 + 32), count);
    }
    auto back = read_zip_members(z);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), count);
    EXPECT_EQ((*back)[count - 1].name, format("f{}", count - 1));
    EXPECT_EQ((*back)[count - 1].data, bytes_of(std::to_string((count - 1) * 7919)));
    auto u = test::run_command("unzip -tq " + test::shell_quote(path.string()));
    EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
    if (count != 65536) continue;  // python takes seconds per archive: once is enough
    auto p = test::run_command(test::python3() + " -c " +
                               test::shell_quote("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                                 "print(z.testzip(), len(z.infolist()))") +
                               " " + test::shell_quote(path.string()));
    EXPECT_EQ(p.out, format("None {}\n", count)) << p.err;
  }
}

// A member of 4 GiB - 1 bytes and one whose local header lies past 4 GiB. Needs about 9 GB
// of disk and 4 GB of memory, and a minute: opt-in.
TEST(ZipWriter, ArchiveBeyondFourGigabytes) {
  // Runs only when the TSL_SLOW_TESTS environment variable is set.
  if (!std::getenv("TSL_SLOW_TESTS")) GTEST_SKIP() << "set TSL_SLOW_TESTS=1 to run";
  TSL_REQUIRE_TOOL("unzip");
  TSL_REQUIRE_TOOL(test::python3());
  test::TempDir dir;
  auto path = dir / "big.zip";
  std::vector<ZipEntry> entries;
  {
    auto w = ZipWriter::create(path);
    ASSERT_TRUE(w.has_value());
    // 0xFFFFFFFF equals the all-ones value that the format reserves in its 32-bit size fields, so
    // this size has to go into zip64 fields.
    Bytes huge(0xFFFFFFFFu, 0);
    // Every 4096th byte is set to the low byte of its page number, so the data is not all zeros.
    for (size_t k = 0; k < huge.size(); k += 4096) huge[k] = static_cast<uint8_t>(k >> 12);
    ASSERT_TRUE(w->add("huge.bin", huge, false).has_value());
    // Frees the 4 GB buffer before the second member is added.
    huge = Bytes();
    ASSERT_TRUE(w->add("after.txt", bytes_of("past four gigabytes"), true).has_value());
    entries = w->entries;
    ASSERT_TRUE(w->finish().has_value());
  }
  EXPECT_EQ(entries[0].size, 0xFFFFFFFFu);
  // The first member's data alone spans 0xFFFFFFFF bytes, so the second local header must lie past
  // that offset.
  EXPECT_GE(entries[1].offset, 0xFFFFFFFFu);
  auto o = check_with_outside_tools(path);
  EXPECT_TRUE(o.unzip_ok) << o.unzip_out;
  // The trailing space keeps the match on the size field, before the CRC.
  EXPECT_NE(o.python_out.find("after.txt 19 "), std::string::npos) << o.python_out;
  EXPECT_NE(o.python_out.find("huge.bin 4294967295 "), std::string::npos) << o.python_out;
}

// --- reader ------------------------------------------------------------------------------

TEST(ReadZipMembers, ReadsPythonArchives) {
  TSL_REQUIRE_TOOL(test::python3());
  test::TempDir dir;
  // Python builds five archives. The first four share three members, and one is a stored member
  // given its own method. Comments test how the reader searches for the end record: one comment
  // contains the end-record signature, and another is 65535 bytes, the longest allowed. force64
  // writes c.txt with zip64 fields, and the bzip2 archive uses a method the reader lacks.
  auto r = test::run_command(test::python3() + " -c " + test::shell_quote(R"(
import sys, os, zipfile
d = sys.argv[1]
def make(name, comment=b'', force64=False, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(d, name), 'w', method) as z:
        z.writestr('a.txt', b'alpha ' * 100)
        z.writestr('dir/b.bin', bytes(range(256)) * 3, compress_type=zipfile.ZIP_STORED)
        with z.open('c.txt', 'w', force_zip64=force64) as f:
            f.write(b'gamma' * 1000)
        z.comment = comment
make('plain.zip')
make('comment.zip', b'a comment with PK\x05\x06 inside')
make('longcomment.zip', b'x' * 65535)
make('force64.zip', force64=True)
make('bzip2.zip', method=zipfile.ZIP_BZIP2)
)") + " " + test::shell_quote(dir.path().string()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"plain.zip", "comment.zip", "longcomment.zip", "force64.zip"}) {
    SCOPED_TRACE(name);
    auto back = read_zip_members(test::read_file_bytes(dir / name));
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0].name, "a.txt");
    std::string alpha;
    for (int k = 0; k < 100; ++k) alpha += "alpha ";
    EXPECT_EQ((*back)[0].data, bytes_of(alpha));
    EXPECT_EQ((*back)[1].name, "dir/b.bin");
    EXPECT_EQ((*back)[1].data.size(), 768u);
    // b.bin repeats the bytes 0 to 255 three times, so byte 255 is 255.
    EXPECT_EQ((*back)[1].data[255], 255);
    EXPECT_EQ((*back)[2].data.size(), 5000u);
  }
  auto bz = read_zip_members(test::read_file_bytes(dir / "bzip2.zip"));
  ASSERT_FALSE(bz.has_value());
  // 12 is the method number that zipfile wrote for ZIP_BZIP2.
  EXPECT_EQ(bz.error(), "zip method 12 not supported");
}

TEST(ReadZipMembers, RefusesDamagedArchives) {
  test::TempDir dir;
  std::vector<Member> members = {{"one.txt", bytes_of("first member, first member, first member"), true},
                                 {"two.bin", bytes_of("second"), false}};
  const Bytes good = write_archive(dir / "g.zip", members);
  const size_t end = good.size() - 22;
  // The end record's offset 16 gives where the central directory starts.
  const size_t dir_at = u32_at(good, end + 16);
  // The first local header is 30 bytes plus the 7-byte name "one.txt", plus the compressed size
  // held at its offset 18.
  const size_t second_local = 30 + 7 + u32_at(good, 18);
  ASSERT_TRUE(read_zip_members(good).has_value());

  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  // The cases edit these central header fields: offset 10 is the method, 16 the crc, 20 the
  // compressed size, 24 the uncompressed size, 28 the name length and 42 the local header offset.
  // Offset 26 of a local header is its name length.
  const Case cases[] = {
      {"too short", [](Bytes& z) { z.resize(21); }, "not a zip file"},
      {"no end record", [&](Bytes& z) { z[end] = 'X'; }, "not a zip file"},
      {"end record behind a comment longer than 65535 bytes",
       [](Bytes& z) {
         // Sets the comment length to 65535, then appends 65536 bytes, so the end record lies
         // farther back than any valid comment could place it.
         z[z.size() - 2] = 0xFF, z[z.size() - 1] = 0xFF;
         z.insert(z.end(), 65536, ' ');
       },
       "not a zip file"},
      {"directory offset past the end", [&](Bytes& z) { set32(z, end + 16, 0x7FFFFFF0); }, "bad central directory"},
      {"directory offset into member data", [&](Bytes& z) { set32(z, end + 16, 40); }, "bad central directory"},
      {"more entries than headers", [&](Bytes& z) { z[end + 10] = 3; }, "bad central directory"},
      {"name running past the end", [&](Bytes& z) { z[dir_at + 28] = 0xF0, z[dir_at + 29] = 0xFF; },
       "bad central directory"},
      {"local header past the end", [&](Bytes& z) { set32(z, dir_at + 42, 0x7FFFFFFF); }, "truncated zip member one.txt"},
      {"data past the end", [&](Bytes& z) { set32(z, dir_at + 20, 0x7FFFFFFF); }, "truncated zip member one.txt"},
      {"local name length pushing data past the end", [&](Bytes& z) { z[26] = 0xFF, z[27] = 0xFF; },
       "truncated zip member one.txt"},
      {"wrong crc", [&](Bytes& z) { z[dir_at + 16] ^= 1; }, "crc mismatch in zip member one.txt"},
      {"flipped stored byte", [&](Bytes& z) { z[second_local + 30 + 7] ^= 0x20; }, "crc mismatch in zip member two.bin"},
      {"announced size too large", [&](Bytes& z) { set32(z, dir_at + 24, 1000); }, "size mismatch in zip member one.txt"},
      {"announced size too small", [&](Bytes& z) { set32(z, dir_at + 24, 5); }, "inflated data exceeds 5 bytes"},
      {"unknown method", [&](Bytes& z) { z[dir_at + 10] = 14; }, "zip method 14 not supported"},
      {"zip64 locator pointing past the end",
       [&](Bytes& z) {
         // an end record with the zip64 marker and a locator in front of it
         Bytes tail(20, 0);
         // A locator signature, with a 64-bit offset of 0x7FFFFFFF that lies past the file's end.
         set32(tail, 0, 0x07064B50);
         set32(tail, 8, 0x7FFFFFFF);
         z.insert(z.begin() + static_cast<ptrdiff_t>(end), tail.begin(), tail.end());
         // An all-ones directory offset in the end record tells the reader to use the zip64
         // records.
         set32(z, z.size() - 22 + 16, 0xFFFFFFFF);
       },
       "bad zip64 end record"},
  };
  // Each case damages its own fresh copy of the good archive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes z = good;
    c.damage(z);
    auto got = read_zip_members(z);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// A directory that names the same member again and again: 66 KB of archive that unpacked to
// 1000 copies of its one member, so that a megabyte of such entries asks for gigabytes.
TEST(ReadZipMembers, RefusesMembersThatShareBytes) {
  test::TempDir dir;
  const Bytes one = write_archive(dir / "one.zip", {{"a", random_bytes(1000, 3), false}});
  const size_t end = one.size() - 22;
  const size_t dir_at = u32_at(one, end + 16);
  // The whole central directory, which here is the one member's header.
  const Bytes entry(one.begin() + static_cast<ptrdiff_t>(dir_at), one.begin() + static_cast<ptrdiff_t>(end));
  Bytes z(one.begin(), one.begin() + static_cast<ptrdiff_t>(dir_at));
  // 1000 headers that all point at the same local header and data.
  for (int k = 0; k < 1000; ++k) z.insert(z.end(), entry.begin(), entry.end());
  Bytes record(one.begin() + static_cast<ptrdiff_t>(end), one.end());
  // 1000 is 0x03E8, written low byte first into both 16-bit counts, at offsets 8 and 10.
  record[8] = record[10] = 1000 & 0xFF, record[9] = record[11] = 1000 >> 8;  // entries on disk, in all
  // Offset 12 of the end record holds the size of the central directory.
  set32(record, 12, static_cast<uint32_t>(entry.size() * 1000));             // directory size
  z.insert(z.end(), record.begin(), record.end());
  auto got = read_zip_members(z);
  ASSERT_FALSE(got.has_value()) << got->size() << " members";
  EXPECT_EQ(got.error(), "zip member a overlaps another");

  // A second entry whose local header lies inside the first member's data.
  Bytes two = write_archive(dir / "two.zip", {{"a", Bytes(1000, 0), false}, {"b", bytes_of("x"), false}});
  // Both archives have one-byte names, so b's central header starts one entry size after the
  // directory offset.
  const size_t second = u32_at(two, two.size() - 22 + 16) + entry.size();
  // a's data fills offsets 31 to 1030, so a local header at 500 lies inside it.
  set32(two, second + 42, 500);
  got = read_zip_members(two);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "zip member b overlaps another");
}

TEST(ReadZipMembers, ReplacesInvalidUtf8InNames) {
  test::TempDir dir;
  Bytes z = write_archive(dir / "n.zip", {{"ab", bytes_of("x"), false}});
  // Change both copies of the name to "a\xFF".
  z[30 + 1] = 0xFF;
  // The sole central header is 46 fixed bytes and the 2-byte name, just before the 22-byte end
  // record. This indexes the name's second byte.
  z[z.size() - 22 - 46 - 2 + 46 + 1] = 0xFF;
  auto got = read_zip_members(z);
  ASSERT_TRUE(got.has_value()) << got.error();
  // 0xFF is never valid UTF-8. It is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ((*got)[0].name, "a\xEF\xBF\xBD");
}

TEST(ReadZipMembers, RandomDamageNeverCrashes) {
  test::TempDir dir;
  const Bytes good = write_archive(dir / "g.zip", sample_members());
  // The fixed seed makes every round repeat the same way.
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    Bytes z = good;
    // Three random bytes are overwritten each round, and every fourth round also cuts the archive
    // short. Only the absence of a crash is checked.
    for (int k = 0; k < 3; ++k) z[rng() % z.size()] = static_cast<uint8_t>(rng());
    if (round % 4 == 0) z.resize(rng() % z.size());
    (void)read_zip_members(z);
  }
}

}  // namespace
}  // namespace tsl
