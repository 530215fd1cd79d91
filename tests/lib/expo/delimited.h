// Reads a length-delimited protocol-buffer exposition back into messages, failing the test on any
// malformed length or message.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expo/metrics.pb.h"

namespace expo_test {

// Takes varint32 length prefixes and messages in turn. A bad one is a non-fatal failure, so the
// caller gets the messages read before it. Empty data gives an empty vector.
inline std::vector<io::prometheus::client::MetricFamily> DecodeDelimited(const std::string& data) {
  std::vector<io::prometheus::client::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  while (in.CurrentPosition() < static_cast<int>(data.size())) {
    uint32_t len = 0;
    if (!in.ReadVarint32(&len)) {
      ADD_FAILURE() << "bad length prefix";
      break;
    }
    // Without the limit the parse would run on into the next prefix, since a message does not mark
    // its own end.
    auto limit = in.PushLimit(static_cast<int>(len));
    io::prometheus::client::MetricFamily mf;
    if (!mf.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      ADD_FAILURE() << "bad message";
      break;
    }
    // Lifts the limit so that the next prefix can be read.
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  return out;
}

}  // namespace expo_test
