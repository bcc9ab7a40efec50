// The runtime that the transfers of one client share. Transfers run on the
// calling thread through libcurl's easy interface, so the runtime holds only
// what concurrent transfers share; layers that run work beside the caller
// start their workers from here.
#pragma once

#include <memory>

namespace vv::client {

class Runtime {
public:
    static std::shared_ptr<Runtime> create() { return std::make_shared<Runtime>(); }
};

}  // namespace vv::client
