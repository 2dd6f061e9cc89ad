// libFuzzer target for the control server's request-line decoder and the client's answer decoder:
// any bytes must decode to a request or an error, never crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto req = protocol::DecodeRequest(line)) {
    (void)protocol::DecodeParams(*req);
    protocol::IPCResponse echo{
        .error = protocol::IPCError{protocol::kMethodNotFound, "Method not found: " + req->method},
        .id = req->id};
    (void)protocol::EncodeResponse(echo);
  }
  if (auto resp = protocol::DecodeResponse(line); resp && resp->result) {
    (void)protocol::StatusFromJson(*resp->result);
  }
  return 0;
}
