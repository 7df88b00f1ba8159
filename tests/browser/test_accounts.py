"""Logging in and out, signing up from the mailed code, and recovering a user name or password, in Chromium."""

from selenium.webdriver.common.keys import Keys


def test_login_shows_home_with_logo_news_and_hours_and_logout_ends_the_session(page):
    page.open("/")
    page.shot("login")
    page.fill("#login-name", "demo")
    page.fill("#login-password", "wrong-password").send_keys(Keys.ENTER)  # the keyboard alone submits
    page.status("user name or password is not right")

    page.login("demo@example.org", "demo-password")  # the email works as the login name too
    page.wait_text("#greeting", "Hello, Demo")
    page.wait_text("#me-user", "demo")
    news = page.wait_text("#news", "Winter hours")
    assert "Fresh produce" in news and "Draft" not in news  # hidden news stays hidden
    assert page.wait_text("#hours", "Tuesday: 09:30 to 16:00")
    page.wait_text("#contact", "613-555-0100")
    logo = page.find("#logo")
    assert page.d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", logo) > 0
    page.shot("home")

    # the cookie that login set signs the page in on its own, as deployed
    page.d.execute_script("sessionStorage.clear()")
    page.open("/home")
    page.wait_text("#greeting", "Hello, Demo")

    page.click("#logout")
    page.find("#login-name")
    page.open("/home")
    page.status("Your session has ended. Please log in again.")
    page.find("#status a[href='/']")


def test_signup_from_the_link_with_the_mailed_code(page, stack):
    page.open("/signup?token=no-such-token")
    page.status("This sign-up link is not valid")

    page.open("/signup?token=demo-signup")
    page.wait_text("#welcome", "Riverside Community Food Bank")
    page.fill("#first-name", "Chidi")
    page.fill("#email", "chidi@example.org")
    page.click_text("Email me a code")
    page.status("We sent a code")
    code = stack.mail.wait_for("chidi@example.org", r"\b\d{6}\b").group(0)

    page.fill("#user-name", "demo").send_keys(Keys.TAB)  # the check runs when the field is left
    page.wait_text("#user-name-note", "taken")
    page.fill("#user-name", "chidi").send_keys(Keys.TAB)
    page.wait_text("#user-name-note", "free")
    page.fill("#code", code)
    page.fill("#password", "short")
    page.click_text("Create my account")
    page.status("password rule")
    page.fill("#password", "Chidi-pass1")
    page.shot("signup")
    page.click_text("Create my account")
    page.status("Your account is ready")

    page.login("chidi", "Chidi-pass1")
    page.wait_text("#greeting", "Hello, Chidi")


def test_forgotten_user_name_and_password_reset_from_the_mailed_link(page, stack):
    page.open("/forgot")
    page.fill("#email", "nora@example.org")
    page.click_text("Email me my user name")
    page.status("we sent its user name")
    stack.mail.wait_for("nora@example.org", r"(?i)username is:\s+nora\b")
    page.shot("forgot")

    page.click_text("Email me a link")
    page.status("It works for 30 minutes")
    link = stack.mail.wait_for("nora@example.org", r"http://\S+/reset/password\?key=\w+").group(0)
    assert link.startswith(stack.url + "/"), "the link opens this site"
    page.d.get(link)
    page.fill("#password", "weak")
    page.click_text("Save the new password")
    page.status("does not follow the rule")
    page.fill("#password", "Nora-pass2")
    page.shot("reset-password")
    page.click_text("Save the new password")
    page.status("Your password is changed")
    page.d.refresh()
    page.fill("#password", "Nora-pass3")
    page.click_text("Save the new password")
    page.status("expired or was already used")

    # Nora's household does not order online: the order page says so instead of failing
    page.login("nora", "Nora-pass2")
    page.open("/order")
    page.status("Online ordering is not open to your household")
    page.shot("order-off")
