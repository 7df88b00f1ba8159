/*
 * Answers the signup calls: look up a signup token, test a user name, mail a code, check that
 * code, and create the account. Each handler works through its checks in order and stops at the
 * first that fails; errors are logged, and the client gets only a status. Sending and checking a
 * code meet through the bare address that the mailbox parser gives, which also becomes the
 * member's email. The final signup runs the token, user name and email checks itself, so it does
 * not rely on the earlier calls having been made.
 */
#include "database/database.hpp"
#include "email/email.hpp"
#include "foodbank/foodbank.hpp"
#include "foodbankClient/signup.hpp"
#include "platform/log/log.hpp"
#include "platform/mailbox/mailbox.hpp"
#include "platform/text/unicode.hpp"

namespace foodbankClient {
namespace log = platform::log;
namespace http = platform::http;
using platform::Error;

boost::asio::awaitable<void> HandleGetSignupDetailsForToken_HTTP(http::Exchange& x) {
  // The token is all the caller has to show. Whatever error validation gives, a failed lookup
  // included, is answered with 403.
  auto [household, err] = co_await ValidateClientSignupToken(x.ctx, std::string(x.param("token")));
  if (err) {
    log::printf("Failed to validate token. Error {}\n", err);
    x.status(403);
    co_return;
  }
  auto [fb, fbErr] = co_await foodbank::GetFoodbankFromDBByID(x.ctx, household.FBID);
  if (fbErr) {
    log::printf("Failed to load foodbank. Error {}\n", fbErr);
    x.status(500);
    co_return;
  }
  // LastName stays empty, so toJSON leaves it out and the holder of a token learns only the food
  // bank's name.
  SignupDetails details;
  details.FoodbankName = fb.Name;
  x.json(200, details.toJSON());
}

boost::asio::awaitable<void> HandleCheckUsername_HTTP(http::Exchange& x) {
  auto username = x.query("username");
  // A missing parameter and a refused name end alike, before the database is asked.
  if (!username || !isUsernameAllowed(*username)) {
    x.status(400);
    co_return;
  }
  auto [exists, err] = co_await CheckIfClientUsernameExists(x.ctx, *username);
  if (err) {
    log::printf("Error verifying username. Error {}\n", err);
    x.status(500);
    co_return;
  }
  // The answer holds for this moment only: nothing here reserves the name for the later signup.
  x.status(exists ? 409 : 200);
}

boost::asio::awaitable<void> HandleSendEmailVerification_HTTP(http::Exchange& x) {
  // An absent parameter becomes empty text, so absent, empty and blank addresses share the 400
  // below.
  std::string address = x.query("email").value_or("");
  if (platform::text::trimSpace(address).empty()) {
    log::printf("Email not provided.\n");
    x.status(400);
    co_return;
  }
  auto [mailbox, parseErr] = platform::mailbox::Parse(address);
  if (parseErr) {
    log::printf("Email error: {}\n", parseErr);
    x.status(400);
    co_return;
  }
  // The code is saved before it is mailed, so it can already be checked when the mail arrives.
  auto [code, err] = co_await CreateAndSaveEmailVerificationToken(x.ctx, mailbox.address);
  // This test must stay ahead of the general one: the resend lock is an error too, and would
  // otherwise be answered with 500 instead of 425.
  if (IsEmailVerificationInProgress(err)) {
    log::printf("Email address is locked due to existing activation code. Error {}\n", err);
    x.status(425);
    co_return;
  }
  if (err) {
    log::printf("Error creating email token. Error {}\n", err);
    x.status(500);
    co_return;
  }
  // The mail goes to the bare address that names the keys; a display name or comment plays no part.
  if (Error sendErr = co_await email::SendVerificationEmail(x.ctx, mailbox, code)) {
    log::printf("Error sending verification email. Error {}\n", sendErr);
    x.status(500);
    co_return;
  }
  x.status(204);
}

boost::asio::awaitable<void> HandleEmailVerification_HTTP(http::Exchange& x) {
  auto [check, bindErr] = bindEmailVerificationObject(x.body());
  if (bindErr) {
    log::printf("Error parsing email verificaiton json. Error {}\n", bindErr);
    x.status(400);
    co_return;
  }
  auto [mailbox, parseErr] = platform::mailbox::Parse(check.Email);
  if (parseErr) {
    log::printf("Verification email is invalid. Error {}\n", parseErr);
    x.status(400);
    co_return;
  }
  // The parsed address is used here as it was at sending, so the same mailbox written with or
  // without a display name finds the same code.
  auto [correct, err] = co_await CheckEmailVerificationCode(x.ctx, mailbox.address, check.Code);
  if (err) {
    log::printf("Error checking email verification code. Error {}\n", err);
    x.status(500);
    co_return;
  }
  // A wrong code is a normal result, not an error: 404 here, while 500 above means the check could
  // not be made.
  x.status(correct ? 204 : 404);
}

namespace {

// Hands the status back so that a failing step can end in one co_return. The rollback's own result
// is dropped because the earlier failure has already decided the answer.
boost::asio::awaitable<unsigned> rolledBack(const platform::mysql::Tx& tx, const platform::Context& ctx,
                                            unsigned status) {
  (void)co_await tx.rollback(ctx);
  co_return status;
}

// The account and, where the member has no email yet, the member's email (the bare address that was
// verified), in one transaction. Gives the status to answer; every way out but the commit rolls back.
boost::asio::awaitable<unsigned> createAccount(http::Exchange& x, const FoodbankClient& client,
                                               const std::string& address, const family::Family& household,
                                               const std::string& firstName) {
  auto [tx, txErr] = co_await database::GetTx(x.ctx);
  if (txErr) {
    log::printf("Failed to get TX. Error {}\n", txErr);
    co_return 500;
  }
  // Both sides are cleaned the same way, so " Ana" and "ANA" both compare as "ana". If two members
  // share a first name, the earlier one in Members is taken.
  std::shared_ptr<family::Member> match;
  for (const auto& member : household.Members) {
    if (cleanFirstName(member->FirstName) == firstName) {
      match = member;
      break;
    }
  }
  if (!match) {
    log::printf("Failed to find matching member. Error {}. Name Received: {}\n", Error{}, firstName);
    co_return co_await rolledBack(tx, x.ctx, 400);
  }
  // An email the member already has is kept, even if it differs from the verified one. Only a
  // blank one is filled in.
  if (platform::text::trimSpace(match->Email).empty()) {
    match->Email = address;
    if (Error err = co_await match->UpdateInDB(x.ctx, &tx)) {
      log::printf("Error updating client in DB. Error {}\n", err);
      co_return co_await rolledBack(tx, x.ctx, 500);
    }
  }
  // Given the same transaction as the member update, so a failure here undoes the email as well.
  if (Error err = co_await CreateClient_DB(x.ctx, match->ID, client.Username, client.Password, &tx)) {
    log::printf("Error creating new client. Error {}\n", err);
    co_return co_await rolledBack(tx, x.ctx, 500);
  }
  if (Error err = co_await tx.commit(x.ctx)) {
    log::printf("Error commiting creation of client. Error {}\n", err);
    co_return co_await rolledBack(tx, x.ctx, 500);
  }
  co_return 204;
}

}  // namespace

boost::asio::awaitable<void> HandleClientSignup_HTTP(http::Exchange& x) {
  auto [client, bindErr] = bindFoodbankClient(x.body());
  if (bindErr) {
    log::printf("Error binding client. Error {}\n", bindErr);
    x.status(400);
    co_return;
  }
  // The password rule of a reset, and no user name that could stand for an email at login.
  if (!IsPasswordValid(client.Password) || !isUsernameAllowed(client.Username)) {
    x.status(400);
    co_return;
  }
  // The household comes from the token and replaces whatever family ID the bound client held, so
  // the body cannot choose the family to join.
  auto [household, tokenErr] = co_await ValidateClientSignupToken(x.ctx, client.Token);
  if (tokenErr) {
    log::printf("Failed to validate signup token. Error {}\n", tokenErr);
    x.status(403);
    co_return;
  }
  client.FamilyID = household.ID;
  std::string firstName = cleanFirstName(client.FirstName);
  client.FirstName = firstName;

  auto [verified, verifyErr] = co_await client.VerifyClientEmail(x.ctx);
  if (verifyErr) {
    log::printf("Error verifying client email. Error {}\n", verifyErr);
    x.status(500);
    co_return;
  }
  if (!verified) {
    log::printf("Email is not verified properly.\n");
    x.status(403);
    co_return;
  }
  std::string address = platform::mailbox::Parse(client.Email).value.address;  // parsed by the check above
  x.status(co_await createAccount(x, client, address, household, firstName));
}

}  // namespace foodbankClient
