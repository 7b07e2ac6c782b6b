// How lumo-host prints a management listing that the helpers of
// lumo_client.h collected from IManager::ProcessRequest.
#ifndef LUMO_TOOLS_LUMO_HOST_LISTING_H_
#define LUMO_TOOLS_LUMO_HOST_LISTING_H_

#include <string>

#include "lumo_client.h"

namespace lumo_host {

// A header line, a rule of dashes and one line per row; columns are two
// blanks apart, and a column holding only numbers is aligned right. A short
// last row is left blank where values are missing. Bytes outside printable
// ASCII are written as \xNN, so the layout survives whatever the plug-in
// puts.
std::string RenderListing(const lumo::client::ManagementListing& listing);

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_LISTING_H_
