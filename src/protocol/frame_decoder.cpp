#include "frame_decoder.h"

#include "answer_layouts.h"
#include "device_errors.h"
#include "device_types.h"
#include "frame.h"
#include "receiver.h"
#include "request_layouts.h"
#include "speed_table.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace ssi {
namespace {

// `set` matters for parameter 4 alone, which has a different name in set frames. An unknown
// identifier gives nullptr, and Writer::name then prints its number.
const char *parameterName(std::int32_t id, bool set) {
  switch (id) {
  case ParamOutputMode:
    return "output code";
  case ParamNumOfTurns:
    return "number of turns";
  case ParamFullScale:
    return "full scale";
  case Param4:
    return set ? "link speed code" : "parameter 4";
  case ParamDeviceType:
    return "device type";
  case ParamProgrammed:
    return "programmed flag";
  case ParamPosition:
    return "position";
  default:
    return nullptr;
  }
}

// Words for the values that stand for a choice; nullptr where the number says it all.
const char *valueMeaning(std::int32_t id, std::int64_t value) {
  switch (id) {
  case ParamOutputMode:
    return value == 1 ? "Gray code" : value == 2 ? "binary" : nullptr;
  case ParamDeviceType: {
    const DeviceTypeRow *d = std::in_range<std::int32_t>(value)
                                 ? deviceTypeRow(static_cast<std::int32_t>(value))
                                 : nullptr;
    return d != nullptr ? d->name.data() : nullptr;
  }
  case ParamProgrammed:
    return value == 0 ? "not programmed" : value == 1 ? "programmed" : nullptr;
  default:
    return nullptr;
  }
}

// Appends formatted text to a FrameText it does not own, so the text must outlive it. Text that
// does not fit is cut off silently, and later calls then add nothing.
class Writer {
public:
  explicit Writer(FrameText &out) : out_(out) {}

  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    const std::size_t room = out_.chars.size() - out_.size;
    // One character is kept for the terminating NUL, so a room of 1 means the text is full.
    if (room <= 1) {
      return;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out_.chars.data() + out_.size, room, format, args);
    va_end(args);
    if (n > 0) {
      // vsnprintf returns the length it wanted, not what it stored. With room for 10 and a wanted
      // length of 25, 9 characters were written, so size grows by 9 and stays on the NUL.
      out_.size += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
    }
  }

  void name(std::int32_t id, bool set) {
    if (const char *n = parameterName(id, set)) {
      add("%s", n);
    } else {
      add("parameter %d", static_cast<int>(id));
    }
  }

  void value(std::int32_t id, std::int64_t v) {
    add(" = %lld", static_cast<long long>(v));
    if (const char *m = valueMeaning(id, v)) {
      // The number is already printed, so a meaning follows it in brackets, as in "output code = 2
      // (binary)".
      add(" (%s)", m);
    } else if (id == ParamBaudRate && v >= 0 && v <= 255) {
      const auto setting = settingOfSpeedCode(static_cast<std::uint8_t>(v));
      // A code without a setting counts as 0 bit/s, and the rate is then left out.
      if (const std::int32_t bps = setting ? settingLineRate(*setting) : 0; bps > 0) {
        add(" (%d bit/s)", static_cast<int>(bps));
      }
    }
  }

  void deviceError(std::uint8_t status) {
    // The number is printed unsigned but looked up signed: 0x80 shows as 128, while its text is
    // looked up under -128.
    const std::int32_t code = readS8(&status, 0); // widened as a signed byte, as the window does
    add("device error %u: %s", static_cast<unsigned>(status), deviceErrorText(code));
  }

private:
  FrameText &out_;
};

// Payload bytes between the identifier (or letter) and CR LF.
std::size_t bodyLength(std::size_t length) { return length >= 2 ? length - 2 : 0; }

void describeGetResp(Writer &w, const std::uint8_t *f, std::size_t length) {
  const std::int32_t id = f[1];
  // Tested before decoding, because decodeAnswer returns nullopt both for an unknown identifier
  // and for a short frame, and the two get different words.
  if (!isAnswer(GetAttrResp, f[1])) {
    w.add("get response, ");
    w.name(id, false);
    return;
  }
  const auto answer = decodeAnswer(f, length);
  if (!answer) {
    w.name(id, false);
    w.add(" (short frame)");
    return;
  }
  // With a non-zero status the value is left out and the error is shown instead.
  if (answer->failed()) {
    w.deviceError(*answer->status);
    w.add(" (get ");
    w.name(id, false);
    w.add(")");
    return;
  }
  w.name(id, false);
  w.value(id, answer->value);
}

void describeSet(Writer &w, const std::uint8_t *f, std::size_t length) {
  const std::int32_t id = f[1];
  w.add("set ");
  w.name(id, true);
  const RequestLayout *layout = findRequestLayout(SetAttr, f[1]);
  if (layout != nullptr && layout->value.width > 0) {
    if (const auto request = decodeRequest(f, length)) {
      w.value(id, request->value);
    } else {
      w.add(" (short frame)");
    }
    return;
  }
  // Never sent by this program: show whatever value the bytes carry, most significant first.
  std::uint32_t v = 0;
  std::size_t n = 0;
  for (std::size_t i = 2; i < bodyLength(length) && n < 4; ++i, ++n) {
    v = (v << 8) | f[i];
  }
  if (n > 0) {
    w.value(id, v);
  }
}

void describeSetResp(Writer &w, const std::uint8_t *f, std::size_t length) {
  if (!isAnswer(SetAttrResp, f[1])) {
    w.add("set response, ");
    w.name(f[1], true);
    return;
  }
  const auto answer = decodeAnswer(f, length);
  if (!answer) {
    w.add("set response, short frame");
    return;
  }
  if (answer->failed()) {
    w.deviceError(*answer->status);
    w.add(" (set ");
    w.name(answer->id, true);
    w.add(")");
    return;
  }
  w.add("set ");
  w.name(answer->id, true);
  w.add(": ok");
}

} // namespace

// Sorts by letter, and get frames also by identifier, so position traffic can be told from other
// reads. Requests and their responses share a kind. CR LF is not checked.
FrameKind frameKind(const std::uint8_t *frame, std::size_t length) {
  if (length == 0) {
    return FrameKind::Unknown;
  }
  switch (frame[0]) {
  case GetAttr:
  case GetAttrResp:
    if (length < 2) {
      return FrameKind::Unknown;
    }
    return frame[1] == ParamPosition ? FrameKind::Position : FrameKind::Get;
  case SetAttr:
  case SetAttrResp:
    return FrameKind::Set;
  case Align:
  case AlignResp:
    return FrameKind::Align;
  default:
    return FrameKind::Unknown;
  }
}

FrameText describeFrame(const std::uint8_t *f, std::size_t length) {
  FrameText text;
  Writer w(text);
  const std::size_t body = bodyLength(length);
  const std::uint8_t letter = length > 0 ? f[0] : 0;
  const bool hasId = carriesRequestId(letter) && carriesAnswerId(letter);
  if (length == 0 || !rx::isCommandLetter(letter) || (hasId && body < 2)) {
    w.add("unknown frame");
    return text;
  }
  switch (letter) {
  case GetAttr:
    w.add("get ");
    w.name(f[1], false);
    break;
  case GetAttrResp:
    describeGetResp(w, f, length);
    break;
  case SetAttr:
    describeSet(w, f, length);
    break;
  case SetAttrResp:
    describeSetResp(w, f, length);
    break;
  case Align:
    w.add("align");
    break;
  case AlignResp:
    if (const auto answer = decodeAnswer(f, length); !answer) {
      w.add("align response, short frame");
    } else if (answer->failed()) {
      w.deviceError(*answer->status);
      w.add(" (align)");
    } else {
      w.add("align: ok");
    }
    break;
  default:
    break;
  }
  return text;
}

std::string_view describeDrop(DropReason reason) {
  return reason == DropReason::Junk ? kJunkDroppedText : kOverflowDroppedText;
}

HexText hexBytes(const std::uint8_t *bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  HexText text;
  // Longer input is cut without a mark. Two digits a byte and a space between bytes make at most
  // 119 characters for 40 bytes.
  const std::size_t n = length < kMaxFrame ? length : kMaxFrame;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      text.chars[text.size++] = ' ';
    }
    text.chars[text.size++] = kDigits[bytes[i] >> 4];
    text.chars[text.size++] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

} // namespace ssi
