// lumo-host's rendering of a management listing: aligned columns, numbers
// to the right, unprintable bytes escaped, a short last row left blank.
#include <gtest/gtest.h>

#include "listing.h"

namespace lumo_test {
namespace {

using lumo::client::ListingPacker;

TEST(ListingRender, AlignsColumnsAndEscapesWhatIsNotPrintable) {
  ListingPacker packer;
  packer.DefineField("name", 'S', 255, 4);
  packer.DefineField("count", 'I', 255, 4);
  packer.DefineField("price", 'S', 255, 4);
  packer.PutString("a\tb");
  packer.PutInt(12345);
  packer.PutDouble(1.5);
  packer.PutString(nullptr);
  packer.PutInt(-1);
  EXPECT_EQ(
      "name    count   price\n"
      "------  -----  ------\n"
      "a\\x09b  12345  1.5000\n"
      "(null)     -1\n",
      lumo_host::RenderListing(packer.Take()));

  EXPECT_EQ("(no columns)\n", lumo_host::RenderListing(packer.Take()));
  packer.PutChar('\x01');
  EXPECT_EQ("(values but no columns)\n", lumo_host::RenderListing(packer.Take()));
}

}  // namespace
}  // namespace lumo_test
