#include "remote/fs.h"

namespace tovali::remote {

ReadResult ReadFull(RangeReader& reader, std::span<char> buffer) {
  ReadResult result;
  while (result.count < buffer.size()) {
    auto n = reader.Read(buffer.subspan(result.count));
    if (!n) {
      result.status = Fail(n.error());
      break;
    }
    result.count += *n;
  }
  return result;
}

}  // namespace tovali::remote
