-- A small demo data set for the local stack: one food bank, two households (one ordering online, one not),
-- their members, and two online accounts. The back-office stand-in (dev/backoffice/server.py) knows the food
-- bank by the same name and time zone, and the members by the same addresses.
--   demo login: user "demo" (or demo@example.org), password "demo-password"  -- online orders on
--               user "nora", password "second-password"                      -- online orders off
--   Chidi (Okafor household) has no account: scripts/run leaves the signup token "demo-signup" for it
INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, invoiceNinjaID, timezone, Phone, lat, lng, active,
                      countryID, provinceID)
VALUES (1, 'Riverside Community Food Bank', '12 Mill Street', 'Riverside', 'K1A 0B1', 'hello@riverside.example',
        'inv-001', 'America/Toronto', '613-555-0100', 45.42, -75.69, 1, 1, 9)
ON DUPLICATE KEY UPDATE id = id;

INSERT INTO family (id, fbID, PointsAvailable, MonthlyPoints, Address, OtherInfo, LastName, Children, Infants,
                    Adults, FamilySize, refreshDay, lastPointRefresh, onlineOrdersEnabled)
VALUES (1, 1, 120, 150, '4 Elm Road', '', 'Okafor', 2, 0, 2, 4, 1, UNIX_TIMESTAMP(), 1),
       (2, 1, 60, 60, '88 Birch Lane', '', 'Lindqvist', 0, 1, 1, 2, 15, UNIX_TIMESTAMP(), 0)
ON DUPLICATE KEY UPDATE id = id;

INSERT INTO members (id, FamilyID, FirstName, email, emailAlerts)
VALUES (1, 1, 'Demo', 'demo@example.org', 1),
       (2, 1, 'Chidi', 'chidi@example.org', 0),
       (3, 2, 'Nora', 'nora@example.org', 0)
ON DUPLICATE KEY UPDATE id = id;

INSERT INTO clientDetail (memberID, userName, passwordHash)
VALUES (1, 'demo', '$2a$10$abcdefghijklmnopqrstuumOX3wqKQuHY/PTmnb0O6AUk/AWAuQ1W'),
       (3, 'nora', '$2a$10$ZyXwVuTsRqPoNmLkJiHgFe/Sck7cw.vvNQLwFnuF1IHIxD8IoVXke')
ON DUPLICATE KEY UPDATE memberID = memberID;

INSERT INTO items (id, fbID, name, currentInventory, pointValue, weightKG, availableOnline, deletedAt)
VALUES (1, 1, 'Rolled oats 1 kg', 40, 4, 1, 1, 0),
       (2, 1, 'Canned chickpeas', 120, 2, 0.54, 1, 0),
       (3, 1, 'Infant formula', 10, 10, 0.9, 1, 0),
       (4, 1, 'Apples (bag)', 25, 3, 1.5, 0, 0)
ON DUPLICATE KEY UPDATE id = id;

INSERT INTO SpecialItems (itemID, MaxPerMonth) VALUES (3, 2) ON DUPLICATE KEY UPDATE itemID = itemID;
INSERT INTO itemGroups (id, settings) VALUES (1, 1), (2, 0) ON DUPLICATE KEY UPDATE id = id;
INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (1, 1), (2, 1), (3, 1), (4, 2)
ON DUPLICATE KEY UPDATE itemID = itemID;

INSERT INTO foodbankHomepage (foodbankID, missionStatment, imagePath)
VALUES (1, 'No one in Riverside goes hungry.', 'foodbanks/1/logo.png')
ON DUPLICATE KEY UPDATE foodbankID = foodbankID;

INSERT INTO foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime)
SELECT 1, 2, 930, 1600 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM foodbankAvailibility WHERE foodbankID = 1);
INSERT INTO foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime)
SELECT 1, 4, 1200, 1900 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM foodbankAvailibility WHERE foodbankID = 1 AND dayOfWeek = 4);

-- Online ordering: more of the demo food bank's items, so the item list shows each rule at work.
--   5 Peanut butter   offered online, withdrawn only from 2100 on: still listed
--   6 Holiday hamper  offered online, withdrawn in 2023: not listed
--   7 Fresh bread     not offered online itself, but in group 3, which is: listed with group 3
--   8 Toothpaste      not offered online and in no group offered online: not listed
INSERT INTO items (id, fbID, name, currentInventory, pointValue, weightKG, availableOnline, deletedAt)
VALUES (5, 1, 'Peanut butter', 30, 5, 0.5, 1, 4102444800),
       (6, 1, 'Holiday hamper', 0, 20, 6, 1, 1700000000),
       (7, 1, 'Fresh bread', 15, 2, 0.8, 0, 0),
       (8, 1, 'Toothpaste', 50, 1, 0.1, 0, 0)
ON DUPLICATE KEY UPDATE id = id;
INSERT INTO itemGroups (id, settings) VALUES (3, 1) ON DUPLICATE KEY UPDATE id = id;
INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (7, 3), (8, 2)
ON DUPLICATE KEY UPDATE itemID = itemID;
