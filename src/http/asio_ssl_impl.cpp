// Asio's separately compiled SSL implementation, built once for the program,
// in the module that brings TLS.
#include <boost/asio/ssl/impl/src.hpp>
