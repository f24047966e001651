// The functions of Boost.Asio (its TLS layer too) and Boost.Beast that are not templates, compiled once
// for the build; every other file sees their declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
