-- Tables of the back-office database that the client order service reads and writes. The back office owns
-- this database; this is the part of it the service touches, for the local stack and the tests.
-- Names are as the service's queries spell them (foodbankAvailibility, missionStatment included).

CREATE TABLE IF NOT EXISTS foodbank (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Name VARCHAR(255) NOT NULL DEFAULT '',
  Address VARCHAR(255) NOT NULL DEFAULT '',
  City VARCHAR(128) NOT NULL DEFAULT '',
  PostalCode VARCHAR(32) NOT NULL DEFAULT '',
  email VARCHAR(255) NOT NULL DEFAULT '',
  invoiceNinjaID VARCHAR(64) NOT NULL DEFAULT '',
  timezone VARCHAR(64) NOT NULL DEFAULT 'America/Toronto',
  Phone VARCHAR(32) NULL,
  lat DOUBLE NOT NULL DEFAULT 0,
  lng DOUBLE NOT NULL DEFAULT 0,
  active TINYINT(1) NULL,
  countryID INT NOT NULL DEFAULT 0,
  provinceID INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS family (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  fbID INT NOT NULL,
  PointsAvailable DOUBLE NOT NULL DEFAULT 0,
  MonthlyPoints DOUBLE NOT NULL DEFAULT 0,
  Address VARCHAR(255) NOT NULL DEFAULT '',
  OtherInfo TEXT NOT NULL,
  LastName VARCHAR(128) NOT NULL DEFAULT '',
  Children INT NOT NULL DEFAULT 0,
  Infants INT NOT NULL DEFAULT 0,
  Adults INT NOT NULL DEFAULT 0,
  FamilySize INT NOT NULL DEFAULT 0,
  refreshDay INT NOT NULL DEFAULT 1,
  lastPointRefresh BIGINT NOT NULL DEFAULT 0,
  onlineOrdersEnabled TINYINT(1) NULL DEFAULT 0,
  KEY family_fbID (fbID),
  CONSTRAINT family_foodbank FOREIGN KEY (fbID) REFERENCES foodbank (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS members (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  FamilyID INT NOT NULL,
  FirstName VARCHAR(128) NOT NULL DEFAULT '',
  email VARCHAR(255) NOT NULL DEFAULT '',
  emailAlerts TINYINT(1) NOT NULL DEFAULT 0,
  KEY members_FamilyID (FamilyID),
  KEY members_email (email),
  CONSTRAINT members_family FOREIGN KEY (FamilyID) REFERENCES family (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One online account per member; user names are unique.
CREATE TABLE IF NOT EXISTS clientDetail (
  memberID INT NOT NULL PRIMARY KEY,
  userName VARCHAR(128) NOT NULL,
  passwordHash VARCHAR(255) NOT NULL,
  UNIQUE KEY clientDetail_userName (userName),
  CONSTRAINT clientDetail_member FOREIGN KEY (memberID) REFERENCES members (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS items (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  fbID INT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  currentInventory INT NOT NULL DEFAULT 0,
  pointValue DOUBLE NOT NULL DEFAULT 0,
  weightKG DOUBLE NOT NULL DEFAULT 0,
  availableOnline INT NOT NULL DEFAULT 0,
  deletedAt BIGINT NOT NULL DEFAULT 0,
  KEY items_online (fbID, availableOnline, deletedAt),
  CONSTRAINT items_foodbank FOREIGN KEY (fbID) REFERENCES foodbank (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS SpecialItems (
  itemID INT NOT NULL PRIMARY KEY,
  MaxPerMonth INT NOT NULL DEFAULT 0,
  CONSTRAINT SpecialItems_item FOREIGN KEY (itemID) REFERENCES items (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS itemGroups (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  settings INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS item_itemGroups_JoinTable (
  itemID INT NOT NULL,
  itemGroupID INT NOT NULL,
  PRIMARY KEY (itemID, itemGroupID),
  KEY join_group (itemGroupID),
  CONSTRAINT join_item FOREIGN KEY (itemID) REFERENCES items (id) ON DELETE CASCADE,
  CONSTRAINT join_group FOREIGN KEY (itemGroupID) REFERENCES itemGroups (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS foodbankHomepage (
  foodbankID INT NOT NULL PRIMARY KEY,
  missionStatment TEXT NULL,
  imagePath VARCHAR(512) NULL,
  CONSTRAINT homepage_foodbank FOREIGN KEY (foodbankID) REFERENCES foodbank (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS foodbankAvailibility (
  foodbankID INT NOT NULL,
  dayOfWeek INT NOT NULL,
  openTime INT NOT NULL,
  closeTime INT NOT NULL,
  KEY availibility_foodbank (foodbankID, dayOfWeek),
  CONSTRAINT availibility_foodbank FOREIGN KEY (foodbankID) REFERENCES foodbank (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
