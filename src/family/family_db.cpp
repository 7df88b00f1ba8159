/*
 * Loads household and member rows, writes member edits back, and renders both as JSON. Reads take
 * the pool from GetDB(true); GetFamilyByID_DB fills the household alone, and LoadMembers then
 * fetches its members by the ID already set, so the household has to be loaded first. The two JSON
 * writers call each other, nesting members in a household and a household in a member.
 */
#include "database/database.hpp"
#include "family/family.hpp"
#include "platform/json/writer.hpp"

namespace family {
namespace mysql = platform::mysql;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

void writeFamily(platform::json::Writer& w, const Family& f);

void writeMember(platform::json::Writer& w, const Member& m) {
  w.beginObject()
      .field("id", m.ID)
      .field("firstname", m.FirstName)
      .field("familyID", m.FamilyID)
      .field("emailAlerts", m.EmailAlerts)
      .field("email", m.Email);
  // LoadMembers leaves this pointer null, which ends the recursion. A caller that sets it must not
  // build a cycle: a member whose Family lists that member again would be written without end.
  if (m.Family) {
    w.key("Family");
    writeFamily(w, *m.Family);
  }
  w.endObject();
}

void writeFamily(platform::json::Writer& w, const Family& f) {
  w.beginObject().field("id", f.ID).field("points", f.PointsAvailable);
  // Zero or empty values lose their key here, while points, fbID and refresh_day are written even
  // at 0. With Children = 2 and Infants = 0 the object has "children" but no "infants".
  if (f.MonthlyPoints != 0) w.field("point_quota", f.MonthlyPoints);
  if (!f.Address.empty()) w.field("address", f.Address);
  if (f.Children != 0) w.field("children", f.Children);
  if (f.Infants != 0) w.field("infants", f.Infants);
  if (f.Adults != 0) w.field("adults", f.Adults);
  w.field("fbID", f.FBID)
      .field("lastName", f.LastName)
      .field("family_size", f.FamilySize)
      .field("other_info", f.OtherInfo);
  if (!f.Members.empty()) {
    w.key("members").beginArray();
    for (const auto& m : f.Members) {
      if (m)
        writeMember(w, *m);
      else
        w.null();
    }
    w.endArray();
  }
  w.field("refresh_day", f.RefreshDay).endObject();
}

}  // namespace

std::string Member::toJSON() const {
  std::string out;
  platform::json::Writer w(out);
  writeMember(w, *this);
  return out;
}

std::string Family::toJSON() const {
  std::string out;
  platform::json::Writer w(out);
  writeFamily(w, *this);
  return out;
}

boost::asio::awaitable<Result<Family>> GetFamilyByID_DB(const Context& ctx, int64_t id) {
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return Result<Family>{{}, poolErr};
  auto [row, err] = co_await pool.queryRow(
      ctx,
      "SELECT id, PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, FamilySize, "
      "OtherInfo, LastName, lastPointRefresh, refreshDay FROM family WHERE id = ?",
      id);
  Family f;
  if (err) co_return Result<Family>{std::move(f), err};
  // Columns are matched by position, so this list follows the SELECT and not the struct: LastName
  // comes after OtherInfo.
  Error scanErr =
      row.scan(f.ID, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants, f.Adults, f.FBID,
               f.FamilySize, f.OtherInfo, f.LastName, f.LastPointRefresh, f.RefreshDay);
  co_return Result<Family>{std::move(f), scanErr};
}

boost::asio::awaitable<Error> Family::LoadMembers(const Context& ctx) {
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return poolErr;
  // The rows arrive whole and are owned by `rows`, which goes on every way out of this function.
  auto [rows, err] = co_await pool.query(
      ctx, "SELECT id, FirstName, FamilyID, emailAlerts, email FROM members WHERE FamilyID = ?", ID);
  if (err) co_return err;
  // A household without member rows ends with an empty list and no error.
  Members.clear();
  for (const auto& row : rows) {
    auto m = std::make_shared<Member>();
    // Read as a number, and any value above zero counts as on: 2 gives true, 0 gives false.
    int64_t alerts = 0;
    if (Error scanErr = row.scan(m->ID, m->FirstName, m->FamilyID, alerts, m->Email)) co_return scanErr;
    m->EmailAlerts = alerts > 0;
    Members.push_back(std::move(m));
  }
  co_return Error{};
}

boost::asio::awaitable<Error> Member::UpdateInDB(const Context& ctx, const mysql::Tx* tx) const {
  constexpr std::string_view sql =
      "UPDATE members SET FirstName = ?, emailAlerts = ?, email = ? WHERE id = ?";
  if (tx != nullptr) {
    // On failure nothing is rolled back here; ending the transaction stays with the caller.
    auto [res, err] = co_await tx->exec(ctx, sql, FirstName, EmailAlerts, Email, ID);
    co_return err;
  }
  auto [own, beginErr] = co_await database::GetTx(ctx);
  if (beginErr) co_return beginErr;
  auto [res, err] = co_await own.exec(ctx, sql, FirstName, EmailAlerts, Email, ID);
  if (err) {
    (void)co_await own.rollback(ctx);
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    co_return err;
  }
  Error commitErr = co_await own.commit(ctx);
  if (commitErr) (void)co_await own.rollback(ctx);
  co_return commitErr;
}

}  // namespace family
