// A line of the log stream while its statement streams into it: its text,
// cut at the bound of a log record (common/bounded_record.h), and written in
// one piece when the statement ends.
//
// Threads: a line belongs to one statement, on one thread. Each thread keeps
// the lines it has used for its next ones, so that most statements allocate
// nothing and build no stream; a line begun while another is open on the
// same thread (a piece that logs) takes one more.
#include <tavrosetup.h>

#include <algorithm>
#include <streambuf>
#include <string>

#include "bounded_record.h"
#include "log_stream.h"

namespace {

// What a line keeps of the text streamed into it: its first bytes up to the
// bound, and a count of the rest.
class line_text : public std::streambuf {
 public:
  // The line as it is written, cut when it was longer than the bound.
  std::string_view finish() {
    if (size_ > common::max_record_size) head_ = common::bounded_record(std::move(head_), size_, last_);
    return head_;
  }
  // Empty again; a line far above the usual size gives its room back.
  void reset() {
    if (head_.capacity() > 4096) {
      std::string().swap(head_);
    } else {
      head_.clear();
    }
    size_ = 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    (void)xsputn(&byte, 1);
    return c;
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (size <= 0) return 0;
    const auto n = static_cast<std::size_t>(size);
    const std::size_t kept = std::min(n, common::max_record_size - std::min(head_.size(), common::max_record_size));
    if (kept > 0) {
      const std::size_t wanted = head_.size() + kept;
      if (wanted > head_.capacity()) {
        // Grown in steps up to the bound and never past it: a string's own
        // growth may double past it, a fresh one takes what it is given.
        std::string bigger;
        bigger.reserve(std::min(common::max_record_size, std::max(2 * head_.capacity(), wanted)));
        bigger.append(head_);
        head_.swap(bigger);
      }
      head_.append(data, kept);
    }
    size_ += n;
    last_ = data[n - 1];
    return size;
  }

 private:
  std::string head_;      // the first bytes, up to the bound
  std::size_t size_ = 0;  // every byte streamed in
  char last_ = '\0';      // the last of them
};

struct line : std::ostream {
  line() : std::ostream(nullptr) { rdbuf(&text); }
  line_text text;
  line* next = nullptr;  // on its thread's list of spare lines
};

struct spare_lines {
  spare_lines() = default;
  spare_lines(const spare_lines&) = delete;
  spare_lines& operator=(const spare_lines&) = delete;
  ~spare_lines() {
    while (line* l = first) {
      first = l->next;
      delete l;
    }
  }
  line* first = nullptr;
};

thread_local spare_lines spare;

line* take_line() {
  line* l = spare.first;
  if (l == nullptr) return new line;
  spare.first = l->next;
  return l;
}

// A statement's way of streaming (a base, a width, a failure) is not the next one's.
void give_back(line* l) {
  l->text.reset();
  l->clear();
  l->flags(std::ios_base::dec | std::ios_base::skipws);
  l->width(0);
  l->precision(6);
  l->fill(' ');
  l->next = spare.first;
  spare.first = l;
}

}  // namespace

log_line::log_line(log_stream&) : out_(take_line()) {}

log_line::~log_line() {
  auto* l = static_cast<line*>(out_);
  tavrosetup::write_line(l->text.finish());
  give_back(l);
}
