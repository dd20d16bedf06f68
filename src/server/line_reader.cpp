#include "line_reader.h"

namespace ssi::server {

bool LineReader::feed(std::string_view bytes, std::vector<std::string> &lines) {
  while (!overflowed_ && !bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // Checked before anything is copied, so one huge read costs no more than the limit.
    if (partial_.size() + piece.size() > max_) {
      overflowed_ = true;
      std::string().swap(partial_);
      break;
    }
    partial_.append(piece);
    if (end == std::string_view::npos) {
      break;
    }
    if (!partial_.empty() && partial_.back() == '\r') {
      partial_.pop_back();
    }
    lines.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  return !overflowed_;
}

} // namespace ssi::server
