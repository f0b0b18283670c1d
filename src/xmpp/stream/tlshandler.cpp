/*
 * Supplies the base defaults; close() sends nothing and returns false.
 */
#include "tlshandler.h"

namespace XMPP {

TLSHandler::TLSHandler(QObject *parent)
    : QObject(parent)
{
}

TLSHandler::~TLSHandler() = default;

bool TLSHandler::close()
{
    return false;
}

} // namespace XMPP
