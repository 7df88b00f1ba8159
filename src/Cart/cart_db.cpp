// The items a household may order online and the household's record, read from the shared database.
#include <chrono>

#include "Cart/cart.hpp"
#include "database/database.hpp"

namespace Cart {
namespace mysql = platform::mysql;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// An item counts when it is offered online itself or through a group offered online (bit 1 of the group's
// settings); an item deleted from a time still to come counts as not deleted.
constexpr std::string_view kItemsAvailable =
    "SELECT i.id, i.fbID, i.name, i.pointValue, i.currentInventory, i.weightKG, s.MaxPerMonth, ig.id FROM "
    "items i\n\t"
    "LEFT JOIN SpecialItems s on i.id = s.itemID\n\t"
    "LEFT JOIN item_itemGroups_JoinTable on i.id = item_itemGroups_JoinTable.itemID\n\t"
    "LEFT JOIN itemGroups ig on ig.id = item_itemGroups_JoinTable.itemGroupID\n\t"
    "WHERE (i.availableOnline > 0  OR (ig.settings & 1) > 0) AND i.fbID = ? AND (i.deletedAt = 0 OR "
    "i.deletedAt > ?);";

// The order of the columns is a contract with the scan in getFamilyByID_DB, which reads them by
// position; change both together.
constexpr std::string_view kFamilyByID =
    "SELECT id, PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, FamilySize, "
    "OtherInfo, "
    "LastName, lastPointRefresh, refreshDay, onlineOrdersEnabled FROM family WHERE id = ?";

}  // namespace

// items_.size() is the position the new item is about to take, so it is recorded before the push.
// Rows (7, group 1), (7, group 2) and (9, no group) give two items: 7 with groups [1, 2] and 9
// with none.
void ItemCollector::add(ItemRow row) {
  auto [at, fresh] = index_.try_emplace(row.ID, items_.size());
  if (fresh) {
    Item item;
    item.ID = row.ID;
    item.FbID = row.FbID;
    item.Name = std::move(row.Name);
    item.PointValue = row.PointValue;
    item.CurrentInventory = row.CurrentInventory;
    item.WeightKG = row.WeightKG;
    // A missing maximum means no limit; a stored 0 is a real limit of zero. HasLimit tells the two
    // apart, since Limit is 0 in both.
    item.HasLimit = row.MaxPerMonth.has_value();
    item.Limit = row.MaxPerMonth.value_or(0);
    items_.push_back(std::move(item));
  }
  // Runs for repeated rows too, as they may carry a further group. Positions stay valid when the
  // vector grows, where pointers to items would not.
  if (row.GroupID) items_[at->second].GroupIDs.push_back(*row.GroupID);
}

boost::asio::awaitable<Result<std::vector<Item>>> getItemsAvailibleForClient_DB(
    const Context& ctx, const foodbankClient::FoodbankClient& client) {
  using R = Result<std::vector<Item>>;
  auto [fbID, fbErr] = co_await client.GetFoodbankID(ctx);
  if (fbErr) co_return R{{}, fbErr};
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return R{{}, poolErr};
  // Whole Unix seconds, compared with deletedAt in the statement.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The arguments fill the question marks in order: the food bank first, then the time.
  auto [rows, err] = co_await pool.query(ctx, kItemsAvailable, fbID, now);
  if (err) co_return R{{}, err};
  ItemCollector collector;
  for (const auto& row : rows) {
    ItemRow r;
    // Follows the column order of the SELECT. MaxPerMonth and GroupID are optional because the
    // left joins give NULL for an item without a match. A failed scan returns the items so far
    // with the error, so check the error first.
    if (Error scanErr = row.scan(r.ID, r.FbID, r.Name, r.PointValue, r.CurrentInventory, r.WeightKG,
                                 r.MaxPerMonth, r.GroupID))
      co_return R{collector.take(), scanErr};
    collector.add(std::move(r));
  }
  // take moves the items out but leaves the index, so the collector must not be used again.
  co_return R{collector.take(), {}};
}

boost::asio::awaitable<Result<Family>> getFamilyByID_DB(const Context& ctx, int64_t famID) {
  using R = Result<Family>;
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return R{{}, poolErr};
  auto [row, err] = co_await pool.queryRow(ctx, kFamilyByID, famID);
  if (err) co_return R{{}, err};
  Family f;
  // OtherInfo comes before LastName here, as in the statement, not in the order of the struct.
  Error scanErr = row.scan(f.ID, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants,
                           f.Adults, f.FBID, f.FamilySize, f.OtherInfo, f.LastName, f.LastPointRefresh,
                           f.RefreshDay, f.SupportsOnlineOrders);
  if (scanErr) co_return R{{}, scanErr};
  co_return R{std::move(f), {}};
}

}  // namespace Cart
