// File transfer by stream initiation: the manager of one client, and the
// transfers it keeps.
#ifndef XMPP_FILETRANSFER_H
#define XMPP_FILETRANSFER_H

#include "filetransfermanager.h"

#endif
