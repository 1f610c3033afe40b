#pragma once
// The wizard service's port for a test whose code reports to the service while the test reads
// nothing of what was sent: a loopback port of the test's own, which takes each connection and
// closes it, in place of the machine's fixed port (a demo or any other program may hold that one).

#include "access/signed_client.h"
#include "support/loopback_listener.h"

namespace pelmora::testing {

class OwnWizardPort {
public:
  OwnWizardPort() { use_wizard_service_port(listener_.port()); }
  ~OwnWizardPort() { use_wizard_service_port(WIZARD_PORT); }
  OwnWizardPort(const OwnWizardPort&) = delete;
  OwnWizardPort& operator=(const OwnWizardPort&) = delete;

private:
  Listener listener_{[](int) {}, Connections::Every};
};

} // namespace pelmora::testing
