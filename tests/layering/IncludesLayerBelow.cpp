// The rfb layer may use crypto, net and util.
#include "core/crypto/DiffieHellman.h"
#include "core/net/TcpClient.h"
#include "core/util/Log.h"
