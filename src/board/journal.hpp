#pragma once
// The board file's journal as the project's store uses it (board/journal.cpp): its lines, what one
// board changed of another, the file and the journal read as one, the journal's appends and cuts.
// board.hpp holds what the rest of the program reads of it (board_path, replay_journal, load_board).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "board/state.hpp"
#include "core/result.hpp"
#include "core/thread_safety.hpp"

namespace molvane::board {

// One line of the journal: a change's record, or (with `base`) the file's text the records after
// `seq` build on.
struct Record {
  std::optional<std::string> base;
  uint64_t seq = 0;
  uint32_t next = 0;
  std::vector<Task> tasks;  // changed or added, whole
  std::vector<uint32_t> removed;
  std::optional<std::vector<uint32_t>> order;  // when adding at the end does not give it
  std::optional<std::vector<Finished>> history;
};

// The line naming the file's text (`key`) that the changes numbered after `seq` build on.
std::string base_line(std::string_view key, uint64_t seq);
// The record's line, in compact JSON, with its line feed.
std::string record_line(const Record& r);
// One line (without its line feed) read strictly; an error for one that does not read.
Result<Record> read_record(std::string_view line);
void apply_record(Board& b, const Record& r);
// The same tasks in the same order.
bool same_order(const Board& a, const Board& b);
// What `board` changed of `before`: the tasks changed or added, those removed, the order when adding
// at the end does not give it, the history when it changed. Tasks in the same place are compared
// pairwise; the rest by number.
Record record_between(const Board& before, const Board& board, uint64_t seq);
// The same when only the tasks numbered in `touched` may differ.
Record record_for(const Board& before, const Board& board, const std::set<uint32_t>& touched, uint64_t seq);
bool changes_nothing(const Record& r, const Board& before);

// Syncs a folder, so that a name made or replaced in it is there after a crash.
Result<void> sync_folder(const fs::path& dir);
// What a file's status says of its text: it changed when this did (a write in place moves its
// times, a write through a rename its inode).
FileStamp file_stamp(const fs::path& path);
FileStamp journal_stamp(const fs::path& path);  // not followed through a link

struct OnDisk {
  std::optional<std::string> file;
  std::string file_error;  // why a file that is there did not read; empty when it read or is not there
  std::optional<std::string> journal;
  FileStamp file_stamp, journal_stamp;  // taken before each was read
};

// The file and the journal as one: both are read again when the file moved meanwhile (a whole
// write behind replaces it, then cuts the journal).
OnDisk read_on_disk(const fs::path& file, const fs::path& journal);

// save_board with the file's text made already.
// `known`: the text last read or written here, which read as a board then.
Result<void> save_board_text(const fs::path& data_dir, std::string_view team, const std::string& text,
                             uint64_t now_secs, const std::optional<std::string>& known = std::nullopt);

enum class Appended { done, not_plain, cut };

// Appends `lines` to the journal in one write and syncs them. A journal that is a link, has another
// name or is no plain file is never written through. `made_after`: the count of cuts the lines were
// made after; nothing is appended when the journal was cut since.
Result<Appended> append_journal(BoardStore& store, const fs::path& path, std::string_view lines,
                                std::optional<uint64_t> made_after = std::nullopt) EXCLUDES(store.files_lock);
// After a whole write as of change `seq`: the journal keeps `marker` and the changes after `seq`,
// or is emptied when there are none; one that is no plain file is replaced, never written through.
// Gives its text (none when there is no journal).
Result<std::optional<std::string>> cut_journal(const fs::path& path, const std::string& marker, uint64_t seq);

}  // namespace molvane::board
