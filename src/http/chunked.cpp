#include "http/chunked.hpp"

#include <algorithm>

#include "base/digits.hpp"
#include "http/parser.hpp"
#include "http/token.hpp"

namespace wsc::http {

ChunkedDiscarder::Result ChunkedDiscarder::feed(std::string_view bytes, std::size_t& consumed) {
  consumed = 0;
  while (consumed < bytes.size()) {
    if (state_ == State::Done) return Result::Done;
    if (state_ == State::Data) {
      std::uint64_t take = std::min<std::uint64_t>(size_, bytes.size() - consumed);
      consumed += static_cast<std::size_t>(take);
      size_ -= take;
      total_ += take;
      if (size_ == 0) state_ = State::DataCR;
      continue;
    }
    Result r = step(bytes[consumed++]);
    if (r == Result::Malformed) return r;
  }
  return state_ == State::Done ? Result::Done : Result::NeedMore;
}

ChunkedDiscarder::Result ChunkedDiscarder::step(char c) {
  constexpr std::size_t maxLine = 4096;
  auto u = static_cast<unsigned char>(c);
  switch (state_) {
    case State::Size:
      if (base::hexValue(c) >= 0) {
        if (++digits_ > 15) return Result::Malformed;
        size_ = size_ * 16 + static_cast<std::uint64_t>(base::hexValue(c));
        return Result::NeedMore;
      }
      if (digits_ == 0) return Result::Malformed;
      state_ = State::SizeSpace;
      [[fallthrough]];
    case State::SizeSpace:
      if (c == ' ' || c == '\t') return Result::NeedMore;
      if (c == ';') {
        state_ = State::Ext;
        lineBytes_ = 0;
        return Result::NeedMore;
      }
      if (c != '\r') return Result::Malformed;
      state_ = State::SizeLF;
      return Result::NeedMore;
    case State::Ext:
      if (c == '\r') {
        state_ = State::SizeLF;
        return Result::NeedMore;
      }
      if (!isFieldByte(u) || ++lineBytes_ > maxLine) return Result::Malformed;
      return Result::NeedMore;
    case State::SizeLF:
      if (c != '\n') return Result::Malformed;
      state_ = size_ == 0 ? State::TrailerStart : State::Data;
      digits_ = 0;
      return Result::NeedMore;
    case State::DataCR:
      if (c != '\r') return Result::Malformed;
      state_ = State::DataLF;
      return Result::NeedMore;
    case State::DataLF:
      if (c != '\n') return Result::Malformed;
      state_ = State::Size;
      return Result::NeedMore;
    case State::TrailerStart:
      if (c == '\r') {
        state_ = State::FinalLF;
        return Result::NeedMore;
      }
      state_ = State::Trailer;
      [[fallthrough]];
    case State::Trailer:
      if (++trailerBytes_ > maxHeaderBytes) return Result::Malformed;
      if (c == '\r') {
        state_ = State::TrailerLF;
        return Result::NeedMore;
      }
      return isFieldByte(u) ? Result::NeedMore : Result::Malformed;
    case State::TrailerLF:
      if (c != '\n') return Result::Malformed;
      state_ = State::TrailerStart;
      return Result::NeedMore;
    case State::FinalLF:
      if (c != '\n') return Result::Malformed;
      state_ = State::Done;
      return Result::Done;
    case State::Data:
    case State::Done:
      break;
  }
  return Result::Malformed;
}

}  // namespace wsc::http
