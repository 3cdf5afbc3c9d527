// Feeds whole HTTP+SOAP requests (request line, header, envelope) through the administration
// service's exchange, with an in-memory server behind the operations.

#include <cstddef>
#include <cstdint>

#include "admin/SoapEngine.h"
#include "tests/admin/FakeAdmin.h"
#include "tests/admin/SoapRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A request never exceeds the connection's body block.
    if (size > marlox::SoapEngine::kMaxRequestBytes) {
        return 0;
    }
    // One engine for every input, as a connection keeps its bridge across requests.
    static marlox::SoapEngine engine;
    marlox::test::FakeAdmin admin;
    admin.working.CreateUser();
    admin.working.CreateUser();
    admin.working.defaultId = 1;
    marlox::test::FakeUser live(7);
    admin.current = &live;
    admin.localAddresses = {0x7F000001};
    admin.internetAddress = 0x0A000001;

    std::size_t position = 0;
    marlox::BlockSource source(reinterpret_cast<const char*>(data), size, &position);
    marlox::test::StringSink sink;
    engine.Exchange(source, sink, admin);
    return 0;
}
