/*
 * Reads client accounts, joined from clientDetail and members, and writes new accounts and
 * password hashes. The lookups by ID and by name or email share readClient, which picks the
 * parameters and has processFoodbankClientRow fill the record. Both password writers hash first
 * and then run a single statement through execInTransaction. Household columns are read through
 * the caller's transaction when there is one, and the other reads use the pool from GetDB(true).
 */
#include "database/database.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "platform/core/blocking.hpp"
#include "platform/crypto/crypto.hpp"

namespace foodbankClient {
namespace mysql = platform::mysql;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// Both client queries select the same columns in the order processFoodbankClientRow scans them.
// The inner join means an account without its members row is not found. No last name is selected,
// so LastName stays empty in a loaded client.
constexpr std::string_view kClientByID =
    "SELECT cli.memberID, mem.FirstName, mem.FamilyID, cli.userName, mem.email, mem.emailAlerts, "
    "cli.passwordHash "
    "FROM clientDetail cli\n\tINNER JOIN members mem on cli.memberID = mem.id WHERE cli.memberID = ?";
// LIMIT 1 gives one row even when the name fits one account and the email another;
// LoginNameMatchesUsername_DB can tell afterwards which column matched.
constexpr std::string_view kClientByUsernameOrEmail =
    "SELECT cli.memberID, mem.FirstName, mem.FamilyID, cli.userName, mem.email, mem.emailAlerts, "
    "cli.passwordHash "
    "FROM clientDetail cli\n\tINNER JOIN members mem on cli.memberID = mem.id WHERE cli.userName = ? OR "
    "mem.email = "
    "? LIMIT 1";
// The cost is a power of two: 10 means 2^10 = 1024 rounds, and 11 would double the work. A bcrypt
// hash carries its own cost, so a change here affects new hashes only.
constexpr int kBcryptCost = 10;

// bcrypt is slow on purpose: it runs on the blocking pool.
boost::asio::awaitable<Result<std::string>> hashPassword(std::string password) {
  // The closure owns the password, so the job does not depend on the caller's string while it runs
  // on another thread.
  auto hash = [password = std::move(password)] {
    return platform::crypto::bcryptHash(password, kBcryptCost);
  };
  co_return co_await platform::runBlocking(hash);
}

// A single statement of a writer: in the caller's transaction, or in one of its own that it commits, or
// rolls back on any failure.
template <class... P>
boost::asio::awaitable<Error> execInTransaction(const Context& ctx, const mysql::Tx* tx, std::string_view sql,
                                                const P&... params) {
  // An error here leaves the transaction open; the caller decides whether to roll back or commit.
  if (tx != nullptr) {
    auto [res, err] = co_await tx->exec(ctx, sql, params...);
    co_return err;
  }
  auto [own, beginErr] = co_await database::GetTx(ctx);
  if (beginErr) co_return beginErr;
  auto [res, err] = co_await own.exec(ctx, sql, params...);
  if (err) {
    (void)co_await own.rollback(ctx);
    co_return err;
  }
  co_return co_await own.commit(ctx);
}

// A reader of the household: in the transaction when one is given, else on the read pool.
template <class T>
boost::asio::awaitable<Result<T>> readFamilyColumn(const Context& ctx, const mysql::Tx* tx,
                                                   std::string_view sql, int64_t familyID) {
  Result<mysql::Row> row;
  // Reading inside the transaction lets the caller see its own uncommitted changes to the
  // household, which the pool's connections would not show.
  if (tx != nullptr) {
    row = co_await tx->queryRow(ctx, sql, familyID);
  } else {
    auto [pool, err] = database::GetDB(true);
    if (err) co_return Result<T>{T{}, err};
    row = co_await pool.queryRow(ctx, sql, familyID);
  }
  // The value beside an error is only a default: false with an error does not mean that online
  // orders are switched off.
  if (row.err) co_return Result<T>{T{}, row.err};
  T value{};
  Error err = row.value.scan(value);
  co_return Result<T>{value, err};
}

// The presence of id selects the binding, so sql must fit it: one placeholder when id is set,
// otherwise two, user name first and then email.
boost::asio::awaitable<Result<FoodbankClient>> readClient(const Context& ctx, std::string_view sql,
                                                          std::optional<std::string> username,
                                                          std::optional<std::string> email,
                                                          std::optional<int64_t> id) {
  using R = Result<FoodbankClient>;
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return R{{}, poolErr};
  Result<mysql::Row> row;
  if (id) {
    row = co_await pool.queryRow(ctx, sql, *id);
  } else {
    row = co_await pool.queryRow(ctx, sql, username, email);
  }
  if (row.err) co_return R{{}, row.err};
  FoodbankClient client;
  Error err = processFoodbankClientRow(row.value, client);
  co_return R{std::move(client), err};
}

}  // namespace

// Filled by position: a column added to one client query has to be added to the other and to this
// list, at the same place.
Error processFoodbankClientRow(const mysql::Row& row, FoodbankClient& out) {
  return row.scan(out.ID, out.FirstName, out.FamilyID, out.Username, out.Email, out.EmailAlerts,
                  out.PasswordHash);
}

boost::asio::awaitable<Result<FoodbankClient>> GetClientByID(const Context& ctx, int64_t id) {
  std::optional<std::string> none;
  std::optional<int64_t> byID = id;
  co_return co_await readClient(ctx, kClientByID, none, none, byID);
}

boost::asio::awaitable<Result<FoodbankClient>> GetClientByUsernameOrEmail(const Context& ctx,
                                                                          std::optional<std::string> username,
                                                                          std::string email) {
  std::optional<std::string> byEmail = std::move(email);
  std::optional<int64_t> noID;
  co_return co_await readClient(ctx, kClientByUsernameOrEmail, std::move(username), std::move(byEmail), noID);
}

boost::asio::awaitable<Result<bool>> LoginNameMatchesUsername_DB(const Context& ctx, int64_t memberID,
                                                                 std::string name) {
  auto [pool, err] = database::GetDB(true);
  if (err) co_return Result<bool>{false, err};
  // Compared in SQL so that the column's collation decides, as it did in the lookup.
  auto [row, qErr] =
      co_await pool.queryRow(ctx, "SELECT userName = ? FROM clientDetail WHERE memberID = ?", name, memberID);
  if (qErr) co_return Result<bool>{false, qErr};
  // SQL yields the comparison as 1 or 0. Under a case-insensitive collation "Anna" against a
  // stored "anna" gives 1, hence true, where a comparison in C++ would say false.
  int64_t equal = 0;
  Error scanErr = row.scan(equal);
  co_return Result<bool>{equal != 0, scanErr};
}

boost::asio::awaitable<Result<bool>> CheckIfClientUsernameExists(const Context& ctx, std::string username) {
  auto [pool, err] = database::GetDB(true);
  if (err) co_return Result<bool>{false, err};
  auto [row, qErr] =
      co_await pool.queryRow(ctx, "SELECT COUNT(*) FROM clientDetail WHERE userName = ?", username);
  if (qErr) co_return Result<bool>{false, qErr};
  // COUNT(*) returns a row even when nothing matches, so a free name arrives as 0 and not as a
  // no-rows error.
  int64_t count = 0;
  Error scanErr = row.scan(count);
  co_return Result<bool>{count > 0, scanErr};
}

boost::asio::awaitable<Error> CreateClient_DB(const Context& ctx, int64_t memberID, std::string username,
                                              std::string password, const mysql::Tx* tx) {
  // Hashing comes before any transaction of its own is opened, so none is held during the slow
  // work, and a failed hash leaves the table untouched.
  auto [hash, err] = co_await hashPassword(std::move(password));
  if (err) co_return err;
  co_return co_await execInTransaction(
      ctx, tx, "INSERT INTO clientDetail (memberID, userName, passwordHash) VALUES (?,?,?)", memberID,
      username, hash);
}

boost::asio::awaitable<Error> FoodbankClient::ResetPassword(const Context& ctx, std::string newPassword,
                                                            const mysql::Tx* tx) const {
  // Only the stored hash changes: PasswordHash in this object keeps its old value, and open
  // sessions go on until EndClientSessions is called.
  auto [hash, err] = co_await hashPassword(std::move(newPassword));
  if (err) co_return err;
  co_return co_await execInTransaction(ctx, tx, "UPDATE clientDetail SET passwordHash = ? WHERE memberID = ?",
                                       hash, ID);
}

boost::asio::awaitable<Result<int64_t>> FoodbankClient::GetFoodbankID(const Context& ctx,
                                                                      const mysql::Tx* tx) const {
  // FamilyID must already be loaded, since it selects the row; at its default of 0 the query looks
  // for household 0.
  co_return co_await readFamilyColumn<int64_t>(ctx, tx, "SELECT fbID FROM family WHERE id = ?", FamilyID);
}

boost::asio::awaitable<Result<bool>> FoodbankClient::CheckIfOnlineOrdersAreEnabled(
    const Context& ctx, const mysql::Tx* tx) const {
  co_return co_await readFamilyColumn<bool>(ctx, tx, "SELECT onlineOrdersEnabled FROM family WHERE id = ?",
                                            FamilyID);
}

}  // namespace foodbankClient
