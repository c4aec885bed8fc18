// A project's copies in the space: the payload deflated, cut into 16 MiB parts under a fresh slot,
// sealed one by one, and the index written last so that readers see the old copy whole until then.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project_doc.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "space/read_at.hpp"
#include "space/space.hpp"

namespace molvane::space {

namespace fs = std::filesystem;
using app::AppState;

namespace {

// Payload bytes in one part before sealing. upload_parts cuts by it and stream_copy refuses an
// opened part larger than it, so a lower value would make copies stored with full parts
// unreadable. max_parts follows from it: 2 GiB / 16 MiB + 2 = 130.
constexpr size_t part_bytes = 16 * 1024 * 1024;
// A hostile copy must not exhaust memory: nothing this program writes inflates past 2 GiB.
constexpr size_t inflate_cap = size_t{2} * 1024 * 1024 * 1024;
// In seconds. An item outside the slot in use may belong to an upload still under way from
// elsewhere, so it is removed only once it is older than this.
constexpr int64_t stale_after_s = 3600;
// Enough parts for a stream that inflates to the cap even when deflate could not shrink it.
constexpr uint64_t max_parts = inflate_cap / part_bytes + 2;

// Gives the fallback for a missing key, a non-object and a value that is not an unsigned integer,
// so "-1" or "5.0" in a listing counts as absent.
uint64_t member_u64(const Json& obj, std::string_view key, uint64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

// Stays at the maximum instead of wrapping: sizes come from the listing, and a wrapped sum would
// look small and pass the quota test.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? UINT64_MAX : a + b; }

// One row of the space's listing. updated_at is in seconds; a row without it never counts as
// stale.
struct ListedItem {
  std::string name;
  uint64_t size = 0;
  std::optional<uint64_t> updated_at;
};

// A listing of another shape gives no rows. A row without a string name is kept with an empty
// name, which belongs() then turns down for a base that is not empty.
std::vector<ListedItem> listed_items(const Json& listing) {
  std::vector<ListedItem> out;
  if (!listing.is_object() || !listing.contains("items") || !listing["items"].is_array()) return out;
  for (const Json& item : listing["items"]) {
    ListedItem l;
    if (item.is_object() && item.contains("name") && item["name"].is_string()) l.name = item["name"].get<std::string>();
    l.size = member_u64(item, "size", 0);
    if (item.is_object() && item.contains("updated_at") && item["updated_at"].is_number_unsigned())
      l.updated_at = item["updated_at"].get<uint64_t>();
    out.push_back(std::move(l));
  }
  return out;
}

// The "." test keeps apart ids that begin alike: for base "p1", both "p1" and "p1.ab.0" belong,
// but "p10.ab.0" does not.
bool belongs(std::string_view name, std::string_view base) {
  return name == base || (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '.');
}

// The slot of a copy's item: between the first and second "." after the base; none without a
// second ".".
std::optional<std::string> slot_of(std::string_view name, std::string_view base) {
  // Also guards the substr below, which throws when it starts past the end. Callers test belongs()
  // first, so the skipped character is the ".". For base "p1", "p1.3fa9c2d1.0" gives "3fa9c2d1"
  // and "p1.x" gives none.
  if (name.size() <= base.size() + 1) return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, dot));
}

// Parses the text a second time just to get the message of the exception; empty when the text
// parses after all.
std::string json_fault(const std::string& text) {
  try {
    (void)Json::parse(text);
    return "";
  } catch (const Json::parse_error& e) {
    return e.what();
  }
}

}  // namespace

// Window bits of -15 mean raw deflate, with no zlib header or checksum, so the inflating side must
// use the same value. The output is sized by deflateBound so that one Z_FINISH call can end the
// stream; any result but Z_STREAM_END is a failure.
Result<std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflate failed");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  // Ended before the result is looked at, so the failing path releases the zlib state too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("deflate failed");
  out.resize(written);
  return out;
}

// Inflates a stream held in memory, 64 KiB of output at a time. Output past `cap` fails with the
// same text as a corrupt stream, and bytes after the stream's end are not looked at.
Result<std::string> inflate_raw(std::string_view data, size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return fail("corrupt deflate stream");
  std::string out;
  std::vector<char> chunk(64 * 1024);
  size_t fed = 0;
  std::string error;
  for (;;) {
    if (z.avail_in == 0 && fed < data.size()) {
      // zlib counts its input in a uInt, so larger data is fed in slices of at most 1 GiB.
      const size_t n = std::min<size_t>(data.size() - fed, size_t{1} << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = chunk.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      error = "corrupt deflate stream";
      break;
    }
    // out never grows past cap, so the subtraction cannot wrap. With cap 100 and 90 bytes held, a
    // chunk of 10 is taken and one of 11 fails.
    if (got > cap - out.size()) {
      error = "corrupt deflate stream";
      break;
    }
    out.append(chunk.data(), got);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR alone means only that no progress was made. With no input left either, the
    // stream was cut short; empty data ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) {
      error = "incomplete deflate stream";
      break;
    }
  }
  inflateEnd(&z);
  if (!error.empty()) return fail(error);
  return out;
}

// Reads through pread, which leaves the file position alone, so a file still open for writing can
// be read back by the same descriptor. A result shorter than n means the file ended there and is
// not an error.
Result<std::string> read_at(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    // A signal may interrupt the call before any byte came; the same range is asked for again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno_text(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of bytes that come in pieces.
class Digest {
 public:
  // A failure here or in add() is kept in ok_, turns later calls into no-ops and comes out as an
  // empty hex().
  Digest() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void add(std::string_view bytes) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return "";
    // The context is finished and cannot take more: a second hex() gives an empty string and a
    // later add() does nothing.
    ok_ = false;
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
  bool ok_ = false;
};

// Owns a descriptor and closes it at the end of its scope. It may hold the -1 of a failed open,
// which ok() tells; it cannot be copied, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Makes a new file and hands its descriptor to the caller, who must close it. O_EXCL and
// O_NOFOLLOW make it fail rather than take over an existing file or link, and 0600 keeps the
// project's text from other users. O_RDWR is needed because the upload reads back what was
// written.
Result<int> make_work_file(const fs::path& path) {
  std::error_code ec;
  // The error is dropped here because a missing directory makes the open below fail and report it.
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  return fd;
}

// Raw deflate at level 6 into a file as the text comes, hashing what is written.
class DeflateOut {
 public:
  // Borrows the descriptor and does not close it. If deflateInit2 fails, ok_ stays false: pump()
  // then refuses to work and the destructor skips deflateEnd.
  explicit DeflateOut(int fd) : fd_(fd), buf_(256 * 1024) {
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~DeflateOut() {
    if (ok_) deflateEnd(&z_);
  }
  DeflateOut(const DeflateOut&) = delete;
  DeflateOut& operator=(const DeflateOut&) = delete;
  Result<void> add(std::string_view text) { return pump(text, Z_NO_FLUSH); }
  // Writes out what zlib still holds. size() and sha256() describe the whole stream only after
  // this has succeeded.
  Result<void> finish() { return pump({}, Z_FINISH); }
  uint64_t size() const { return size_; }
  // Of the deflated bytes, not of the text, which is what stream_copy hashes on the way back. It
  // can be asked for once, as Digest::hex() ends the digest.
  std::string sha256() { return digest_.hex(); }

 private:
  // Feeds the text in slices of at most 1 GiB, for zlib's uInt counter, and passes `flush` on only
  // with the last one, since Z_FINISH must not come while text is left.
  Result<void> pump(std::string_view text, int flush) {
    if (!ok_) return fail("deflate failed");
    // Runs at least once even for empty text; finish() depends on that to end the stream.
    while (true) {
      const size_t take = std::min<size_t>(text.size(), size_t{1} << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z_.avail_in = static_cast<uInt>(take);
      const bool last = take == text.size();
      const int mode = last ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      // When finishing, goes on until zlib reports the end of the stream. Otherwise a full buffer
      // means that more output may be waiting, while spare room in it means that the slice was
      // taken in.
      do {
        z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_out = static_cast<uInt>(buf_.size());
        rc = deflate(&z_, mode);
        // Z_BUF_ERROR is let through: it says only that there was nothing to do in this call.
        if (rc == Z_STREAM_ERROR) return fail("deflate failed");
        const size_t got = buf_.size() - z_.avail_out;
        if (got) {
          TRY(write_fd(fd_, std::string_view(buf_.data(), got)));
          digest_.add(std::string_view(buf_.data(), got));
          size_ += got;
        }
      } while (mode == Z_FINISH ? rc != Z_STREAM_END : z_.avail_out == 0);
      text.remove_prefix(take);
      if (last) return ok();
    }
  }

  z_stream z_{};
  int fd_;
  std::vector<char> buf_;
  Digest digest_;
  uint64_t size_ = 0;
  bool ok_ = false;
};

// How much of `s` ends with whole UTF-8 sequences: a lead byte whose sequence goes on past the end
// waits for the next piece.
size_t whole_sequences(std::string_view s) {
  // Looks back three bytes at most, since an unfinished sequence has no more than that. Text
  // ending in E2 82 finds the lead E2 at back = 2, which wants 3 bytes, so the last two wait; with
  // E2 82 AC the sequence is complete and the full size is given. Bytes that fit no sequence are
  // passed on for to_valid_utf8 to deal with.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if (c < 0x80) return s.size();
    if (c >= 0xC0) {
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return want > back ? s.size() - back : s.size();
    }
  }
  return s.size();
}

// The step in which stream_log reads, and the size at which CopyDocReader writes out the log text
// it has gathered.
constexpr size_t read_piece = size_t{1} << 20;

// The copy's log as the inside of a JSON string, as copy_log_text and dump_compact would give it,
// read a piece at a time: the lines whole up to the last line feed the file had when the copy began.
Result<void> stream_log(const fs::path& logs_dir, std::string_view team, DeflateOut& out) {
  // The id becomes a file name, so one that would lead out of logs_dir is turned down and the copy
  // gets an empty log. copy_log_text makes the same test; the two must agree.
  if (team.empty() || team.find('/') != std::string_view::npos || team == "." || team == "..") return ok();
  const fs::path path = logs_dir / (std::string(team) + ".jsonl");
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the S_ISREG test then excludes.
  // A log that is missing, a link or not a regular file counts as empty and does not stop the
  // backup.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st{};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ok();
  // Members append while the copy reads: a last line without its line feed is still being written.
  uint64_t end = 0;
  // Searches backwards in 64 KiB blocks for the last line feed. For a size of 100000 the first
  // block starts at 34464; a line feed at 65000 in it gives end = 99465, just past it. Without any
  // line feed end stays 0 and nothing is written.
  for (uint64_t at = static_cast<uint64_t>(st.st_size); at > 0 && end == 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(at, 64 * 1024));
    at -= n;
    const std::string block = TRY(read_at(fd.get(), at, n));
    if (const size_t nl = block.rfind('\n'); nl != std::string::npos) end = at + nl + 1;
  }
  std::string carry;
  std::string escaped;
  for (uint64_t at = 0; at < end;) {
    std::string piece = TRY(read_at(fd.get(), at, static_cast<size_t>(std::min<uint64_t>(end - at, read_piece))));
    // The file became shorter while it was read: stop with what came. Bytes still in carry are
    // written after the loop.
    if (piece.empty()) break;
    at += piece.size();
    piece.insert(0, carry);
    carry.clear();
    // A piece may end inside a UTF-8 character. Its first bytes wait in carry and go before the
    // next piece; otherwise to_valid_utf8 would treat both halves as invalid.
    if (at < end) {
      const size_t whole = whole_sequences(piece);
      carry.assign(piece, whole);
      piece.resize(whole);
    }
    escaped.clear();
    append_json_string(escaped, to_valid_utf8(piece));
    // Strips the quotes that append_json_string puts around each piece, because write_project_copy
    // writes the one pair that encloses the whole log.
    TRY(out.add(std::string_view(escaped).substr(1, escaped.size() - 2)));
  }
  if (!carry.empty()) {
    escaped.clear();
    append_json_string(escaped, to_valid_utf8(carry));
    TRY(out.add(std::string_view(escaped).substr(1, escaped.size() - 2)));
  }
  return ok();
}

// The ProjectCopy document, deflated into `out` as it is written: the same text dump_compact gives
// project_copy, without holding the log.
Result<void> write_project_copy(AppState& state, const config::Team& team, DeflateOut& out) {
  // Copied in a statement of its own, so what lock() gives is released before the slow reading and
  // writing begins.
  std::vector<config::McpServer> servers = facts_of(state).config.lock()->mcp_servers;
  const Json head = {{"v", 2},
                     {"team", team.id},
                     {"name", team.name},
                     {"saved_at", std::max<int64_t>(0, facts_of(state).clock->now_ms())},
                     {"folder", to_valid_utf8(std::filesystem::path(team.cwd).filename().string())},
                     {"project", files::project_document(team, servers)}};
  std::string text = dump_compact(head);
  // Takes off the closing brace so that the log and the tail can follow as members of the same
  // object.
  text.pop_back();
  TRY(out.add(text + ",\"log\":\""));
  TRY(stream_log(facts_of(state).logs_dir, team.id, out));
  const Json tail = {{"board", board::board_to_json(board::load_board(facts_of(state).data_dir, team.id))},
                     {"knowledge", memory::knowledge_to_json(memory::load_knowledge(team.cwd))}};
  // Closes the log's string, then adds the tail without its opening brace; the tail's closing
  // brace ends the document. The pieces join as {"v":2,... then ,"log":" then the log, then
  // ","board":...,"knowledge":...}.
  return out.add("\"," + dump_compact(tail).substr(1));
}

using PartReader = std::function<Result<std::string>(uint64_t offset, size_t n)>;

// Sends a payload that is already deflated. `part` must give the payload's bytes at an offset and
// is called once for each part, in order; payload_sha is the hash of those same bytes. Answers the
// number of sealed bytes sent, index included.
SpaceResult<uint64_t> upload_parts(AppState& state, const SpaceKey& key, const CopyOwner& owner, CopyKind kind,
                                   uint64_t payload_size, const std::string& payload_sha, const PartReader& part,
                                   const Json& extra) {
  const std::string base = space_item_name(kind, owner.id);
  // Rounded up: exactly 16 MiB makes one part, one byte more makes two, and an empty payload makes
  // none.
  const uint64_t parts = (payload_size + part_bytes - 1) / part_bytes;
  Json listing = TRY(list_space(state));
  // The old index names the slot in use. If it cannot be read, the clean-up below could take the
  // live parts for leftovers, so the upload stops here. Having no copy yet is no error and just
  // leaves old_slot empty.
  auto old = read_space_item(state, key, base, &listing);
  if (!old)
    return std::unexpected(
        SpaceError{tr("อ่านสำเนาเดิมบนคลาวด์ไม่ได้ จึงยังไม่ส่งสำเนาใหม่ทับ ลองใหม่อีกครั้ง",
                      "The copy in the cloud space could not be read, so no new copy was sent over it. Try again.") +
                       " (" + old.error().text + ")",
                   old.error().unreachable});
  std::optional<std::string> old_slot;
  if (*old && (**old).is_object() && (**old).contains("slot") && (**old)["slot"].is_string())
    old_slot = (**old)["slot"].get<std::string>();
  // A new random slot gives the new parts names of their own, so sending them overwrites no part
  // that the old index points to.
  const std::string slot = random_uuid().substr(0, 8);
  const int64_t now_s = facts_of(state).clock->now_ms() / 1000;
  // Compares seconds with seconds, which is why the clock's milliseconds are divided above. At
  // now_s = 10000 an item from 6399 is stale and one from 6400 is not.
  const auto stale = [&](const ListedItem& item) {
    return item.updated_at && static_cast<int64_t>(*item.updated_at) < now_s - stale_after_s;
  };

  bool deleted = false;
  // Clears leftovers of uploads that never got their index, before the space is measured. The
  // index, the slot in use, names without a slot and recent items stay. A failed delete is
  // ignored: the item just goes on being counted.
  for (const ListedItem& item : listed_items(listing)) {
    if (!belongs(item.name, base) || item.name == base) continue;
    auto s = slot_of(item.name, base);
    if (!s || s == old_slot || !stale(item)) continue;
    (void)delete_space_item(state, item.name);
    deleted = true;
  }
  // The sizes and the used total have changed, so the sums below need a fresh listing.
  if (deleted) listing = TRY(list_space(state));

  uint64_t mine = 0;
  for (const ListedItem& item : listed_items(listing))
    if (belongs(item.name, base)) mine = add_sat(mine, item.size);
  const uint64_t used = member_u64(listing, "used", 0);
  // A listing without a quota means no limit, while a missing "used" or "room" counts as 0.
  const uint64_t quota = member_u64(listing, "quota", UINT64_MAX);
  const uint64_t room = member_u64(listing, "room", 0);
  const uint64_t others = used > mine ? used - mine : 0;
  // The payload plus 64 bytes for each part and 1024 more for what is stored besides it. For 40
  // MiB in 3 parts: 41943040 + 192 + 1024 = 41944256.
  const uint64_t need = add_sat(add_sat(payload_size, 64 * parts), 1024);
  // Measured against the other items alone, since this project's old copy can make way for the new
  // one. It comes before that copy is touched, so a project that cannot fit leaves it in place.
  if (quota < add_sat(others, need))
    return fail(tr("พื้นที่บนคลาวด์ไม่พอสำหรับโปรเจกต์นี้ ลบโปรเจกต์ที่ไม่ใช้ หรือปิดการสำรองโค้ดของโปรเจกต์ใหญ่",
                   "Not enough cloud space for this project: delete projects you no longer need, or turn off the "
                   "code backup of a large one") +
                " (" + std::to_string(add_sat(others, need) / 1048576) + " / " + std::to_string(quota / 1048576) +
                " MB)");
  // Old and new copy do not fit side by side, so this project's items go first. With quota 100,
  // used 90 of which 30 are its own, and need 35, the test above passes (60 + 35) but 125 exceeds
  // 100 and the old items are deleted; with a room of 25 both may stand together.
  if (add_sat(used, need) > add_sat(quota, room))
    for (const ListedItem& item : listed_items(listing))
      if (belongs(item.name, base)) TRY(delete_space_item(state, item.name));

  // Counts sealed sizes, which is what the space stores, not payload bytes.
  uint64_t total = 0;
  std::vector<std::string> part_names;
  for (uint64_t i = 0; i < parts; ++i) {
    const std::string name = base + "." + slot + "." + std::to_string(i);
    const uint64_t offset = i * part_bytes;
    // The last part takes what is left: 40 MiB goes as 16, 16 and 8.
    std::string plain = TRY(part(offset, static_cast<size_t>(std::min<uint64_t>(part_bytes, payload_size - offset))));
    // Sealed with the item's own name; stream_copy builds the same name from base, slot and number
    // to open it, so the two must change together.
    std::string sealed = TRY(seal_space_item(key, name, plain));
    // Lets go of up to 16 MiB before the sealed bytes are sent.
    plain = std::string();
    total += sealed.size();
    TRY(put_space_item(state, name, sealed));
    part_names.push_back(name);
  }
  // Checks that every part is listed before the index is written, as an index pointing to a
  // missing part would give readers a copy they cannot fetch.
  Json arrived = TRY(list_space(state));
  for (const std::string& name : part_names)
    if (!listing_has(arrived, name))
      return fail(tr("ส่งสำเนาได้ไม่ครบ จะลองใหม่ภายหลัง (สำเนาเดิมบนคลาวด์ยังอยู่)",
                     "The copy did not arrive whole: it will be tried again later (the copy already in the cloud "
                     "space is kept)"));
  Json index = {{"v", 2},
                {"team", owner.id},
                {"name", owner.name},
                {"slot", slot},
                {"parts", parts},
                {"saved_at", std::max<int64_t>(0, facts_of(state).clock->now_ms())},
                {"bytes", payload_size},
                {"sha256", payload_sha}};
  // A member of `extra` replaces one of the same name above, so it must not use "slot", "parts" or
  // "sha256", which stream_copy relies on.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) index[k] = v;
  std::string sealed = TRY(seal_space_item(key, base, dump_compact(index)));
  total += sealed.size();
  // The switch: from here readers find the new slot.
  TRY(put_space_item(state, base, sealed));

  // The copy is already complete, so a failed listing or delete does not fail the upload. The
  // replaced slot goes at once whatever its age; any other slot goes only when stale, since it may
  // be another upload under way.
  if (auto after = list_space(state))
    for (const ListedItem& item : listed_items(*after)) {
      if (!belongs(item.name, base)) continue;
      auto s = slot_of(item.name, base);
      if (s && *s != slot && (s == old_slot || stale(item))) (void)delete_space_item(state, item.name);
    }
  return total;
}

using Sink = std::function<Result<void>(std::string_view)>;

// Raw inflate of a stream fed in pieces, the output handed on in pieces of at most 64 KiB; the byte
// past `cap` stops it before it is handed on.
class InflateIn {
 public:
  // `cap` limits all the output together, not one piece. The sink gets a view into buf_, which
  // holds good only during the call.
  InflateIn(size_t cap, Sink sink) : cap_(cap), sink_(std::move(sink)), buf_(64 * 1024) {
    ok_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~InflateIn() {
    if (ok_) inflateEnd(&z_);
  }
  InflateIn(const InflateIn&) = delete;
  InflateIn& operator=(const InflateIn&) = delete;
  // Pieces may be cut anywhere, as zlib's state lasts between calls. Once the stream has ended,
  // further data is ignored.
  Result<void> add(std::string_view data) {
    if (!ok_) return fail("corrupt deflate stream");
    while (!data.empty() && !ended_) {
      const size_t take = std::min<size_t>(data.size(), size_t{1} << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(take);
      for (;;) {
        // Never more out than the cap leaves, and one byte more to tell it was passed.
        const size_t room = std::min<size_t>(buf_.size(), cap_ - total_ + 1);
        z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const size_t got = room - z_.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("corrupt deflate stream");
        // The buffer never has room for more than one byte past the cap. With cap 100 and 95 bytes
        // out, the room is 6: 5 bytes pass, while a sixth shows that the stream is too long and
        // nothing of that round reaches the sink.
        if (got > cap_ - total_) return fail("corrupt deflate stream");
        total_ += got;
        if (got) TRY(sink_(std::string_view(buf_.data(), got)));
        if (rc == Z_STREAM_END) {
          ended_ = true;
          break;
        }
        // Input used up and room left in the buffer: nothing more is waiting. A full buffer
        // instead calls for another round, even without input.
        if (z_.avail_in == 0 && z_.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && got == 0) break;
      }
      data.remove_prefix(take - z_.avail_in);
      // zlib stopped with input left and no end reached; going on would repeat the same step for
      // ever.
      if (!ended_ && z_.avail_in != 0) return fail("corrupt deflate stream");
    }
    return ok();
  }
  Result<void> finish() {
    // Tells a stream that stopped early from one whose zlib state could not be set up.
    if (!ended_) return fail(ok_ ? "incomplete deflate stream" : "corrupt deflate stream");
    return ok();
  }

 private:
  z_stream z_{};
  size_t cap_;
  Sink sink_;
  std::vector<char> buf_;
  uint64_t total_ = 0;
  bool ok_ = false;
  bool ended_ = false;
};

std::string not_whole_text() {
  return tr("สำเนานี้บนคลาวด์ไม่ครบ (อาจถูกส่งไม่จบ) ลองสำรองจากเครื่องต้นทางอีกครั้ง",
            "This copy in the cloud space is not whole (it may not have finished sending). Back it up again from the "
            "computer it came from.");
}

// A stored copy's payload fetched part by part, each inflated into `sink` as it comes. Answers the
// index once every part came and matched it; what the sink took counts only then.
SpaceResult<Json> stream_copy(AppState& state, const SpaceKey& key, std::string_view team, CopyKind kind, size_t cap,
                              const Sink& sink) {
  const std::string base = space_item_name(kind, team);
  std::string sealed = TRY(get_space_item(state, base));
  std::string text = TRY(open_space_item(key, base, sealed));
  auto index = parse_json(text);
  if (!index) return fail(json_fault(text));
  // An index that names no slot has its parts under the slot "a".
  const std::string slot = index->is_object() && index->contains("slot") && (*index)["slot"].is_string()
                               ? (*index)["slot"].get<std::string>()
                               : "a";
  // A missing count gives 0 parts; the loop is then skipped and finish() reports an incomplete
  // stream.
  const uint64_t parts = member_u64(*index, "parts", 0);
  // The server holds the key: a count or a part no upload makes must not fill memory.
  if (parts > max_parts) return fail("corrupt deflate stream");
  // Covers the opened, still deflated parts in order, the same bytes that payload_sha was made
  // from.
  Digest digest;
  InflateIn inflater(cap, sink);
  // The first failure of the inflater or of the sink, such as a failed write, held back until the
  // hash of the whole copy is known.
  std::optional<std::string> fault;
  for (uint64_t i = 0; i < parts; ++i) {
    const std::string name = base + "." + slot + "." + std::to_string(i);
    std::string part = TRY(get_space_item(state, name));
    std::string opened = TRY(open_space_item(key, name, part));
    part = std::string();
    if (opened.size() > part_bytes) return fail("corrupt deflate stream");
    digest.add(opened);
    // After a fault the rest is only hashed: a copy that is not whole says so rather than the fault.
    if (!fault)
      if (auto fed = inflater.add(opened); !fed) fault = fed.error();
  }
  // Tested before the held fault, so missing or mixed parts are reported as a copy that is not
  // whole. An index without "sha256" skips the test.
  if (index->is_object() && index->contains("sha256") && (*index)["sha256"].is_string() &&
      (*index)["sha256"].get<std::string>() != digest.hex())
    return fail(not_whole_text());
  if (fault) return fail(*fault);
  // Every byte may have come and matched and the deflate stream still lack its end.
  TRY(inflater.finish());
  return std::move(*index);
}

// Reads a ProjectCopy document as it inflates: its "log" string goes, unescaped, into a file; every
// other member (the settings, board, knowledge: small) is kept, their text at most `other_cap` bytes
// in all.
class CopyDocReader {
 public:
  // Borrows the descriptor; the caller keeps it open until finish() and closes it.
  CopyDocReader(int log_fd, size_t other_cap) : log_fd_(log_fd), other_cap_(other_cap) {}
  // Takes the document in pieces cut anywhere, even inside an escape or a key: the place reached
  // is kept in the members, so step() needs just one character at a time.
  Result<void> feed(std::string_view data) {
    for (size_t i = 0; i < data.size();) {
      if (at_ == At::log && esc_ == Esc::none && !high_) {
        // A run of plain text in the log at once.
        size_t j = i;
        while (j < data.size()) {
          const auto c = static_cast<unsigned char>(data[j]);
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++j;
        }
        log_.append(data.data() + i, j - i);
        i = j;
        if (i == data.size()) break;
      }
      TRY(step(data[i]));
      // The character that ends a number, true, false or null belongs to the object as well: in
      // {"v":2,"team":... the comma ends the 2 and is then read again as the separator.
      if (!again_) ++i;
      again_ = false;
    }
    // Keeps the log text in memory to about 1 MiB plus one piece.
    if (log_.size() >= read_piece) TRY(flush_log());
    return ok();
  }
  // To be called once, after the last piece. A document whose outer brace never closed is refused;
  // otherwise the rest of the log is written and the document is moved out.
  Result<Json> finish() {
    if (at_ != At::done) return fail(damaged());
    TRY(flush_log());
    return std::move(doc_);
  }
  // Tells a copy with an empty log from one without a log string; the file is empty in both cases.
  bool has_log() const { return has_log_; }

 private:
  // The usual path is start, first_key, key, colon, value, then raw or log, after_value, and back
  // to key_start after a comma. first_key allows "}" for an empty object, but key_start does not,
  // so a trailing comma is refused.
  enum class At { start, first_key, key_start, key, colon, value, raw, log, after_value, done };
  enum class Esc { none, backslash, hex };

  static std::string damaged() {
    return tr("สำเนาโปรเจกต์นี้บนคลาวด์เสียหาย อ่านไม่ได้",
              "This project copy in the cloud space is damaged and cannot be read");
  }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Result<void> flush_log() {
    if (!log_.empty()) TRY(write_fd(log_fd_, log_));
    log_.clear();
    return ok();
  }
  // One count for the whole document, not one per member, so many small members cannot pass the
  // cap together. Keys are not counted; they have a limit of their own.
  Result<void> count_other() {
    if (++other_ > other_cap_) return fail(damaged());
    return ok();
  }
  void emit_point(uint32_t cp) { utf8_append(log_, cp); }
  // step() only finds where a value ends; parse_json judges whether it is valid, so mismatched
  // brackets such as [} fail here. A repeated key replaces the earlier value.
  Result<void> end_raw() {
    auto value = parse_json(raw_);
    if (!value) return fail(damaged());
    doc_[key_] = std::move(*value);
    raw_.clear();
    at_ = At::after_value;
    return ok();
  }
  // Undoes the JSON escapes of the log one character at a time, with esc_ and high_ carrying an
  // unfinished escape from one piece to the next.
  Result<void> log_char(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    switch (esc_) {
      case Esc::none:
        // The first half of a surrogate pair must be followed directly by the escape of the second
        // half.
        if (high_ && c != '\\') return fail(damaged());
        if (c == '\\') {
          esc_ = Esc::backslash;
        } else if (c == '"') {
          at_ = At::after_value;
        } else if (c < 0x20) {
          // JSON allows no raw control characters inside a string; line feeds come as \n.
          return fail(damaged());
        } else {
          log_ += ch;
        }
        return ok();
      case Esc::backslash: {
        if (high_ && c != 'u') return fail(damaged());
        esc_ = Esc::none;
        switch (c) {
          case '"':
            log_ += '"';
            break;
          case '\\':
            log_ += '\\';
            break;
          case '/':
            log_ += '/';
            break;
          case 'b':
            log_ += '\b';
            break;
          case 'f':
            log_ += '\f';
            break;
          case 'n':
            log_ += '\n';
            break;
          case 'r':
            log_ += '\r';
            break;
          case 't':
            log_ += '\t';
            break;
          case 'u':
            esc_ = Esc::hex;
            hex_ = 0;
            hex_digits_ = 0;
            break;
          default:
            return fail(damaged());
        }
        return ok();
      }
      case Esc::hex: {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return fail(damaged());
        hex_ = hex_ * 16 + static_cast<uint32_t>(d);
        if (++hex_digits_ < 4) return ok();
        esc_ = Esc::none;
        if (high_) {
          if (hex_ < 0xDC00 || hex_ > 0xDFFF) return fail(damaged());
          emit_point(0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
          high_ = 0;
        } else if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
          // Nothing is written yet; the code point is known once the second half comes.
          high_ = hex_;
        } else if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) {
          return fail(damaged());
        } else {
          emit_point(hex_);
        }
        return ok();
      }
    }
    return ok();
  }
  // Moves the reader on by one character. Each case either stays in its state, goes to the next
  // one or refuses the document.
  Result<void> step(char c) {
    switch (at_) {
      case At::start:
        if (blank(c)) return ok();
        if (c != '{') return fail(damaged());
        at_ = At::first_key;
        return ok();
      case At::first_key:
      case At::key_start:
        if (blank(c)) return ok();
        if (c == '}' && at_ == At::first_key) {
          at_ = At::done;
          return ok();
        }
        if (c != '"') return fail(damaged());
        key_raw_ = "\"";
        key_esc_ = false;
        at_ = At::key;
        return ok();
      case At::key:
        // Keys have their own limit because count_other() does not see them.
        if (key_raw_.size() > 4096) return fail(damaged());
        key_raw_ += c;
        if (key_esc_) {
          key_esc_ = false;
        } else if (c == '\\') {
          key_esc_ = true;
        } else if (c == '"') {
          // The key was kept with its quotes and escapes so that parse_json decodes it; an escaped
          // spelling of "log" is therefore recognised too.
          auto key = parse_json(key_raw_);
          if (!key || !key->is_string()) return fail(damaged());
          key_ = key->get<std::string>();
          at_ = At::colon;
        }
        return ok();
      case At::colon:
        if (blank(c)) return ok();
        if (c != ':') return fail(damaged());
        at_ = At::value;
        return ok();
      case At::value:
        if (blank(c)) return ok();
        // Only a string is streamed to the file; a "log" of another type is kept in the document
        // like any other member. A second log string is refused, since it would be written after
        // the first in the same file.
        if (key_ == "log" && c == '"') {
          if (has_log_) return fail(damaged());
          has_log_ = true;
          doc_.erase("log");
          at_ = At::log;
          return ok();
        }
        TRY(count_other());
        raw_.assign(1, c);
        in_str_ = c == '"';
        esc_raw_ = false;
        // An object or array ends when its depth returns to 0, a string at its closing quote, and
        // the rest, marked scalar_, at the first character that cannot belong to it.
        depth_ = c == '{' || c == '[' ? 1 : 0;
        scalar_ = !in_str_ && depth_ == 0;
        at_ = At::raw;
        return ok();
      case At::raw:
        if (scalar_) {
          if (blank(c) || c == ',' || c == '}') {
            again_ = true;
            return end_raw();
          }
          TRY(count_other());
          raw_ += c;
          return ok();
        }
        TRY(count_other());
        raw_ += c;
        // Brackets inside strings do not count, so quotes and escapes are followed here too: in
        // {"a":"}"} the first brace leaves the depth at 1.
        if (in_str_) {
          if (esc_raw_) {
            esc_raw_ = false;
          } else if (c == '\\') {
            esc_raw_ = true;
          } else if (c == '"') {
            in_str_ = false;
            // At depth 0 the string is itself the member's value; deeper down it is just part of
            // one.
            if (depth_ == 0) return end_raw();
          }
        } else if (c == '"') {
          in_str_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) return end_raw();
        }
        return ok();
      case At::log:
        return log_char(c);
      case At::after_value:
        if (blank(c)) return ok();
        if (c == ',') {
          at_ = At::key_start;
          return ok();
        }
        if (c != '}') return fail(damaged());
        at_ = At::done;
        return ok();
      case At::done:
        // Blanks may follow the closing brace; anything else means that this is not one whole
        // document.
        if (!blank(c)) return fail(damaged());
        return ok();
    }
    return ok();
  }

  int log_fd_;
  size_t other_cap_;
  // Bytes of values taken so far outside the log, checked against other_cap_.
  size_t other_ = 0;
  At at_ = At::start;
  Json doc_ = Json::object();
  std::string key_raw_;
  bool key_esc_ = false;
  std::string key_;
  std::string raw_;
  bool in_str_ = false;
  bool esc_raw_ = false;
  bool scalar_ = false;
  int depth_ = 0;
  // Set by step() when feed() must give it the same character again.
  bool again_ = false;
  bool has_log_ = false;
  std::string log_;
  Esc esc_ = Esc::none;
  uint32_t hex_ = 0;
  int hex_digits_ = 0;
  // The first half of a surrogate pair that waits for its second, or 0; a real one is at least
  // 0xD800, so 0 is free to mean none.
  uint32_t high_ = 0;
};

// The settings, board and knowledge of a copy: far below this; only its log may be large.
constexpr size_t other_members_cap = size_t{64} << 20;

}  // namespace

// Gives only a name and creates nothing. The random part keeps jobs that run at the same time from
// choosing the same file.
fs::path space_work_file(const AppState& state, std::string_view what) {
  return facts_of(state).data_dir / ("space-work-" + std::string(what) + "-" + random_hex(6) + ".tmp");
}

WorkFile::WorkFile(fs::path path) : path_(std::move(path)) {}
WorkFile::~WorkFile() { drop(); }
// Leaves the other object without a path, so one owner alone removes the file.
WorkFile::WorkFile(WorkFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
  // Without this test a self-move would delete the file it is meant to keep.
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}
// May be called again, as the path is cleared. A failed removal is ignored, since the destructor
// has nobody to report it to.
void WorkFile::drop() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
  path_.clear();
}

// For a payload held in memory. It must already be raw deflate, as deflate_raw gives it, because
// every reader here inflates what it fetches.
SpaceResult<uint64_t> upload_project_copy(AppState& state, const SpaceKey& key, const CopyOwner& owner, CopyKind kind,
                                          const std::string& payload, const Json& extra) {
  const auto part = [&](uint64_t offset, size_t n) -> Result<std::string> { return payload.substr(offset, n); };
  return upload_parts(state, key, owner, kind, payload.size(), sha256_hex(payload), part, extra);
}

// The in-memory counterpart of stream_log. An id unfit for a file name or an unreadable file gives
// an empty text; "a\nb" gives "a\n", and a text without a line feed gives nothing.
std::string copy_log_text(const std::filesystem::path& logs_dir, std::string_view team) {
  if (team.empty() || team.find('/') != std::string_view::npos || team == "." || team == "..") return "";
  auto text = read_file(logs_dir / (std::string(team) + ".jsonl"));
  if (!text) return "";
  // Members append while the copy reads: a last line without its line feed is still being written.
  const size_t end = text->rfind('\n');
  text->resize(end == std::string::npos ? 0 : end + 1);
  return to_valid_utf8(*text);
}

// Builds the whole document in memory, log included. write_project_copy writes the same members as
// a stream, so a member added or changed here must be changed there as well.
Json project_copy(AppState& state, const config::Team& team) {
  const std::string log = copy_log_text(facts_of(state).logs_dir, team.id);
  std::vector<config::McpServer> servers = facts_of(state).config.lock()->mcp_servers;
  Json project = files::project_document(team, servers);
  const std::string folder = to_valid_utf8(std::filesystem::path(team.cwd).filename().string());
  Json board = board::board_to_json(board::load_board(facts_of(state).data_dir, team.id));
  Json knowledge = memory::knowledge_to_json(memory::load_knowledge(team.cwd));
  return Json{{"v", 2},
              {"team", team.id},
              {"name", team.name},
              {"saved_at", std::max<int64_t>(0, facts_of(state).clock->now_ms())},
              {"folder", folder},
              {"project", std::move(project)},
              {"log", log},
              {"board", std::move(board)},
              {"knowledge", std::move(knowledge)}};
}

namespace {

// Gathers a copy in a work file, deflated, then uploads from it. Members are destroyed in reverse
// order: the deflate state first, then the descriptor is closed, then the file is removed.
class FileCopyWriter final : public CopyWriter {
 public:
  FileCopyWriter(WorkFile file, int fd) : file_(std::move(file)), fd_(fd), out_(fd) {}
  Result<void> add(std::string_view text) override { return out_.add(text); }
  DeflateOut& out() { return out_; }
  SpaceResult<uint64_t> store(AppState& state, const SpaceKey& key, const CopyOwner& owner, CopyKind kind,
                              const Json& extra) override {
    // Must come before size() and sha256(), which would otherwise miss what zlib still holds. The
    // stream ends here, so a writer stores once.
    TRY(out_.finish());
    const auto part = [&](uint64_t offset, size_t n) { return read_at(fd_.get(), offset, n); };
    return upload_parts(state, key, owner, kind, out_.size(), out_.sha256(), part, extra);
  }

 private:
  WorkFile file_;
  Fd fd_;
  DeflateOut out_;
};

}  // namespace

Result<std::unique_ptr<CopyWriter>> CopyWriter::open(AppState& state) {
  // Made before the file exists, so whatever fails after that still has the file removed.
  WorkFile file(space_work_file(state, "out"));
  const int fd = TRY(make_work_file(file.path()));
  return std::unique_ptr<CopyWriter>(std::make_unique<FileCopyWriter>(std::move(file), fd));
}

SpaceResult<uint64_t> backup_project_copy(AppState& state, const SpaceKey& key, const config::Team& team) {
  auto writer = TRY(CopyWriter::open(state));
  // The cast holds because CopyWriter::open makes a FileCopyWriter; it would have to change if
  // open ever gave another kind.
  TRY(write_project_copy(state, team, static_cast<FileCopyWriter&>(*writer).out()));
  return writer->store(state, key, CopyOwner{team.id, team.name}, CopyKind::project, Json::object());
}

// Gives the document without its log, which stays in the work file owned by the result. On any
// failure `opened` goes out of scope and takes the half-written file with it.
SpaceResult<OpenedCopy> open_project_copy(AppState& state, const SpaceKey& key, std::string_view team) {
  OpenedCopy opened;
  opened.log = WorkFile(space_work_file(state, "in"));
  Fd fd(TRY(make_work_file(opened.log.path())));
  CopyDocReader reader(fd.get(), other_members_cap);
  TRY(stream_copy(state, key, team, CopyKind::project, inflate_cap,
                  [&](std::string_view piece) { return reader.feed(piece); }));
  // Comes after stream_copy has accepted the whole copy; it also writes the last of the log, so
  // the file is complete only from here on.
  opened.doc = TRY(reader.finish());
  opened.has_log = reader.has_log();
  return opened;
}

// Holds the whole inflated payload in memory, up to inflate_cap; read_project_copy_to writes it to
// a file instead.
SpaceResult<ReadCopy> read_project_copy(AppState& state, const SpaceKey& key, std::string_view team, CopyKind kind) {
  std::string inflated;
  Json index = TRY(stream_copy(state, key, team, kind, inflate_cap, [&](std::string_view piece) -> Result<void> {
    inflated.append(piece);
    return ok();
  }));
  return ReadCopy{std::move(index), std::move(inflated)};
}

SpaceResult<Json> read_project_copy_to(AppState& state, const SpaceKey& key, std::string_view team, CopyKind kind,
                                       WorkFile& out) {
  // Drops the file `out` held before. If the fetch fails, `out` still owns the partly written
  // file, which counts for nothing then and goes when `out` does.
  out = WorkFile(space_work_file(state, "in"));
  Fd fd(TRY(make_work_file(out.path())));
  return stream_copy(state, key, team, kind, inflate_cap,
                     [&](std::string_view piece) { return write_fd(fd.get(), piece); });
}

}  // namespace molvane::space
