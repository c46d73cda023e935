// kv6420-tango: the cards of this PC as Tango devices of class KV6420Card.
//   kv6420-tango INSTANCE                       (devices from the Tango database)
//   kv6420-tango INSTANCE -nodb -ORBendPoint giop:tcp::PORT -dlist a/b/c,...
#include <tango.h>

#include <cstring>
#include <iostream>

#include "core/version.h"
#include "tango/card_device.h"

void Tango::DServer::class_factory() { add_class(kv6420::tango::KV6420CardClass::init("KV6420Card")); }

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "kv6420-tango " << kv6420::core::kVersion << "\n";
      return 0;
    }
  }
  try {
    Tango::Util* tg = Tango::Util::init(argc, argv);
    tg->server_init();
    std::cout << "Ready to accept request" << std::endl;
    tg->server_run();
    Tango::Util::instance()->server_cleanup();
  } catch (const std::bad_alloc&) {
    std::cerr << "kv6420-tango: out of memory\n";
    return 1;
  } catch (const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    return 1;
  }
  return 0;
}
