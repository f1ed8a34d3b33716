/*
 * Exercises each limit of the history separately, then the clock going back and the chunked
 * reading. Snapshots come from snap with a sequence number, so a test can name exactly which ones
 * survived. Reading is checked on the written messages themselves, which read_chunks reduces to a
 * done flag and a snapshot count.
 */
#include "process-sidecar/history.h"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

Snapshot snap(std::uint64_t seq, std::uint64_t at_ms, std::size_t records = 1) {
  Snapshot s;
  s.sequence = seq;
  s.sampled_at_unix_ms = at_ms;
  for (std::size_t i = 0; i < records; ++i) {
    ProcessRecord r;
    r.pid = static_cast<std::uint32_t>(i + 1);
    r.name = "proc";
    r.status = "Sleep";
    s.processes.push_back(std::move(r));
  }
  return s;
}

std::vector<std::uint64_t> sequences(const History& h) {
  std::vector<std::uint64_t> v;
  for (const Snapshot& s : h.entries()) v.push_back(s.sequence);
  return v;
}

struct Chunk {
  bool done;
  std::size_t snapshots;
};

std::vector<Chunk> read_chunks(const History& h, std::uint64_t window, std::uint64_t now) {
  std::vector<Chunk> chunks;
  h.read(window, now, "r", [&](const std::string& m) {
    // Also pins where the request id stands in the message: right after the first 35 bytes.
    EXPECT_EQ(m.find("\"requestId\":\"r\","), 35u) << m;
    const bool done = m.find("\"done\":true") != std::string::npos;
    std::size_t n = 0;
    // Counts the snapshots by their type marker; ++at moves past the current match so that it is
    // not found again.
    for (std::size_t at = 0; (at = m.find("\"type\":\"snapshot\"", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    chunks.push_back({done, n});
    return true;
  });
  return chunks;
}

TEST(History, CountLimitDropsOldest) {
  History h;
  // Steps of 250 ms spread the 3601 snapshots over 15 minutes, so the age limit plays no part and
  // only the count can drop the first.
  for (std::uint64_t i = 1; i <= 3601; ++i) h.add(snap(i, 1'000'000 + i * 250));
  EXPECT_EQ(h.entries().size(), 3600u);
  EXPECT_EQ(h.entries().front().sequence, 2u);
  EXPECT_EQ(h.entry_total(), 3600u);
}

TEST(History, AgeLimitIsOneHourBeforeNewest) {
  History h;
  h.add(snap(1, 10'000'000));
  h.add(snap(2, 10'000'001));
  h.add(snap(3, 13'600'001));  // exactly an hour after 2: 2 stays, 1 is older
  EXPECT_EQ(sequences(h), (std::vector<std::uint64_t>{2, 3}));
  History early;
  early.add(snap(1, 0));
  early.add(snap(2, 3'599'999));  // newest under an hour: bound 0
  EXPECT_EQ(early.entries().size(), 2u);
}

TEST(History, EntryTotalLimitDropsOversizedSnapshotAndEverythingOlder) {
  History h;
  h.add(snap(1, 1000, 10));
  // 20001 entries exceed the limit of 20000 alone, so dropping snapshot 1 does not help and the
  // newest goes too. The totals must then be back at zero.
  h.add(snap(2, 2000, 20001));
  EXPECT_TRUE(h.entries().empty());
  EXPECT_EQ(h.entry_total(), 0u);
  EXPECT_EQ(h.byte_total(), 0u);
}

TEST(History, ByteTotalLimit) {
  Snapshot big = snap(1, 1000, 1);
  // 40 MiB is under the 64 MiB limit, but the name counts twice when no command keyword is set.
  big.processes[0].name = std::string(40u << 20, 'n');  // name and command: 80 MiB estimated
  History h;
  h.add(snap(0, 500, 3));
  h.add(std::move(big));
  EXPECT_TRUE(h.entries().empty());
  // Estimate: 144 + 24 per external + per record 144 + name + command + status.
  Snapshot s = snap(1, 1, 2);
  s.external_processes = {{1, 0}};
  s.processes[0].command_keyword = "claude";
  // The first record counts "claude" as its command, the second falls back to its four-letter
  // name: 168 + 159 + 157 = 484.
  EXPECT_EQ(History::estimated_size(s), 144u + 24 + (144 + 4 + 6 + 5) + (144 + 4 + 4 + 5));
}

TEST(History, ClockBackRemovesLaterEntries) {
  History h;
  for (std::uint64_t i = 1; i <= 5; ++i) h.add(snap(i, 100'000 + i * 30'000));  // ..250000
  // Snapshot 3 is dated 190000, one millisecond later than this, so 3, 4 and 5 go while 2, at
  // 160000, stays.
  h.add(snap(6, 189'999));  // the clock went back by a minute
  EXPECT_EQ(sequences(h), (std::vector<std::uint64_t>{1, 2, 6}));
  EXPECT_EQ(h.entry_total(), 3u);
}

TEST(History, StoredCopyHasNoRequestId) {
  History h;
  Snapshot s = snap(1, 1000);
  s.request_id = "x";
  h.add(std::move(s));
  EXPECT_FALSE(h.entries().front().request_id);
}

TEST(History, ReadsWindowInChunksOf32) {
  History h;
  for (std::uint64_t i = 1; i <= 70; ++i) h.add(snap(i, 1'000'000 + i));
  auto chunks = read_chunks(h, 3'600'000, 1'000'070);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].snapshots, 32u);
  EXPECT_FALSE(chunks[0].done);
  EXPECT_EQ(chunks[1].snapshots, 32u);
  EXPECT_FALSE(chunks[1].done);
  EXPECT_EQ(chunks[2].snapshots, 6u);
  EXPECT_TRUE(chunks[2].done);

  // The cutoff is 1000007 and is included, which selects 64 snapshots. A full last chunk must
  // carry done itself, without an empty one following.
  chunks = read_chunks(h, 63, 1'000'070);  // 7..70: exactly two chunks
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].snapshots, 32u);
  EXPECT_TRUE(chunks[1].done);

  // Cutoff and now are both 1000050, so snapshot 50 alone fits.
  chunks = read_chunks(h, 0, 1'000'050);  // only what is dated exactly now; later ones excluded
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].snapshots, 1u);

  chunks = read_chunks(h, 10, 5'000'000);  // nothing
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].snapshots, 0u);
  EXPECT_TRUE(chunks[0].done);

  History recent;
  recent.add(snap(1, 10'000'000 - 3'600'001));
  recent.add(snap(2, 10'000'000 - 3'600'000));
  // The cutoff becomes 6400000: the first snapshot misses it by a millisecond and the second lies
  // exactly on it.
  chunks = read_chunks(recent, 99'999'999, 10'000'000);  // window capped at an hour
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].snapshots, 1u);
}

}  // namespace
}  // namespace sidecar
