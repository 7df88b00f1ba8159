# The pieces of the local stack that scripts/run and scripts/cluster share, sourced by both. Everything
# started goes into the caller's `pids` array; the caller stops them at its exit. $root is the project root
# (the working directory), $state the folder of the stack's data and logs, $me the command's name for
# messages.

# Checks $port (host:port or :port, default 127.0.0.1:8080) before anything starts, as the service would
# only log a bad one. Sets listen_host, listen_port, address (the one to open in a browser) and probe_host.
stack_listen_address() {
  export port=${port:-127.0.0.1:8080}
  if ! [[ $port =~ ^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]*):([0-9]{1,5})$ ]] || [ "${BASH_REMATCH[2]}" -gt 65535 ]; then
    echo "$me: port must be host:port or :port (e.g. 127.0.0.1:9000), not \"$port\"" >&2
    exit 2
  fi
  listen_host=${BASH_REMATCH[1]} listen_port=${BASH_REMATCH[2]}
  local shown_host
  case $listen_host in '' | 0.0.0.0 | '[::]') shown_host=127.0.0.1 ;; *) shown_host=$listen_host ;; esac
  address="$shown_host:$listen_port"
  probe_host=${shown_host#[} probe_host=${probe_host%]}
}

# A loopback port nothing listens on now.
stack_free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 30 s for something to listen on a loopback port; else points at the log ($2) and fails.
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1 after 30 s; see $2" >&2
  exit 1
}

# The database, its user for the service, then the tables and the demo households (both idempotent), through
# root on the server's socket ($1).
stack_load_schema() {
  mariadb --no-defaults --socket="$1" -uroot <<'SQL'
CREATE DATABASE IF NOT EXISTS basquin;
CREATE USER IF NOT EXISTS 'basquin'@'127.0.0.1' IDENTIFIED BY 'basquin';
GRANT ALL ON basquin.* TO 'basquin'@'127.0.0.1';
SQL
  mariadb --no-defaults --socket="$1" -uroot basquin <"$root/dev/db/schema.sql"
  mariadb --no-defaults --socket="$1" -uroot basquin <"$root/dev/db/demo.sql"
}

# The stand-ins for the outside services, once each, on mail_smtp_port, mail_web_port, backoffice_port,
# turnstile_port and s3_port; exports the service's settings for them. Needs $address (the client site that
# links in mails open).
stack_start_stand_ins() {
  # a mail sink with a web inbox (dev/mail): every mail the service and the back office send lands there;
  # its self-signed STARTTLS is hidden, as the service verifies certificates; the mails are kept in
  # $state/mail
  mkdir -p "$state/mail"
  "$root/dev/mail/node_modules/.bin/maildev" --ip 127.0.0.1 --smtp "$mail_smtp_port" --web-ip 127.0.0.1 \
    --web "$mail_web_port" --hide-extensions STARTTLS --mail-directory "$state/mail" >"$state/maildev.log" 2>&1 &
  pids+=($!)
  mail_pid=$!
  wait_port "$mail_smtp_port" "$state/maildev.log"
  export VolunteerSMTPHost=127.0.0.1 VolunteerSMTPPort=$mail_smtp_port
  export VolunteerSMTPSenderAddress=${VolunteerSMTPSenderAddress:-no-reply@larderly.local}

  # the links in mails (password reset, manage links) open the client site that nginx serves
  export CLIENT_SITE_URL=${CLIENT_SITE_URL:-http://$address}

  # the back office, in memory (dev/backoffice/server.py), with a secret for this machine only; it mails guest
  # codes and manage links through the same mail sink
  local backoffice_secret=${CLIENT_ORDER_INTERNAL_API_SECRET:-local-dev-secret}
  /usr/bin/python3 "$root/dev/backoffice/server.py" --port "$backoffice_port" --secret "$backoffice_secret" \
    --smtp "127.0.0.1:$mail_smtp_port" --sender "$VolunteerSMTPSenderAddress" --site-url "$CLIENT_SITE_URL" \
    >"$state/backoffice.log" 2>&1 &
  pids+=($!)
  backoffice_pid=$!
  wait_port "$backoffice_port" "$state/backoffice.log"
  export MONO_INTERNAL_API_URL=http://127.0.0.1:$backoffice_port CLIENT_ORDER_INTERNAL_API_SECRET=$backoffice_secret

  # the bot check, on, against the site-verify stand-in (dev/turnstile/server.py) with its always-passing test
  # keys: any non-blank X-Turnstile-Token passes (TURNSTILE_SECRET_KEY=2x0000000000000000000000000000000AA
  # makes every token fail)
  /usr/bin/python3 "$root/dev/turnstile/server.py" --port "$turnstile_port" >"$state/turnstile.log" 2>&1 &
  pids+=($!)
  turnstile_pid=$!
  wait_port "$turnstile_port" "$state/turnstile.log"
  export TURNSTILE_SITEVERIFY_ORIGIN=http://127.0.0.1:$turnstile_port TURNSTILE_ENABLED=${TURNSTILE_ENABLED:-true}
  export TURNSTILE_SITE_KEY=${TURNSTILE_SITE_KEY:-1x00000000000000000000AA}
  export TURNSTILE_SECRET_KEY=${TURNSTILE_SECRET_KEY:-1x0000000000000000000000000000000AA}

  # S3: an S3-compatible server (dev/s3) holding the bucket "larderly" with the demo food bank's logo
  mkdir -p "$state/s3"
  node "$root/dev/s3/node_modules/s3rver/bin/s3rver.js" -d "$state/s3" -a 127.0.0.1 -p "$s3_port" --silent \
    --configure-bucket larderly >"$state/s3.log" 2>&1 &
  pids+=($!)
  s3_pid=$!
  wait_port "$s3_port" "$state/s3.log"
  export AWS_ENDPOINT_URL_S3=http://127.0.0.1:$s3_port AWS_REGION=${AWS_REGION:-us-east-1}
  export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_EC2_METADATA_DISABLED=true
  curl -sf -X PUT --aws-sigv4 "aws:amz:$AWS_REGION:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
    -H "Content-Type: image/png" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    --data-binary @"$root/dev/s3/demo-logo.png" "$AWS_ENDPOINT_URL_S3/larderly/foodbanks/1/logo.png"
}

# What the back office leaves in Redis for the demo, through the redis-cli command given ("redis-cli -p P").
stack_seed_redis() {
  # the demo food bank's news (the back office keeps this list); the third is hidden from clients
  "$@" DEL foodbank:homepage:updates:1 >/dev/null
  "$@" RPUSH foodbank:homepage:updates:1 \
    '{"title":"Winter hours","content":"Open until 7 pm on Thursdays.","timestamp":1765800000,"visibility":0}' \
    '{"title":"Fresh produce","content":"Apples and carrots this week.","timestamp":1765886400,"visibility":0}' \
    '{"title":"Draft","content":"Not ready yet.","timestamp":1765972800,"visibility":1}' >/dev/null
  # a signup token for household 1 (Chidi has no account yet), as the back office would leave it
  "$@" SET foodbank:client:signupTokens:demo-signup 1 >/dev/null
}

# nginx in front, unprivileged, with everything of its own under $state/nginx; the page at /docs/ is
# docs/index.html with the renderer that scripts/setup installed and the document itself. The client site
# is web/ as it is (edits show on reload), with site-config.js telling its pages where the bot-check widget
# comes from. /api and /health go to $1 (host:port, or the name of an upstream given in full as $2, which is
# placed in the http block); $3 holds more directives for that location.
stack_start_nginx() {
  local backend=$1 upstream=${2:-} proxy_extra=${3:-}
  mkdir -p "$state/nginx/temp" "$state/docs" "$state/site"
  cp "$root"/docs/node_modules/swagger-ui-dist/{swagger-ui.css,swagger-ui-bundle.js,favicon-32x32.png} \
    "$root/docs/index.html" "$root/docs/openapi.yaml" "$state/docs/"
  echo "window.SITE_CONFIG = {turnstileOrigin: \"$TURNSTILE_SITEVERIFY_ORIGIN\"};" >"$state/site/site-config.js"
  cat >"$state/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
events {}
http {
  include /etc/nginx/mime.types;
  access_log $state/nginx/access.log;
  client_body_temp_path $state/nginx/temp/body;
  proxy_temp_path $state/nginx/temp/proxy;
  fastcgi_temp_path $state/nginx/temp/fastcgi;
  uwsgi_temp_path $state/nginx/temp/uwsgi;
  scgi_temp_path $state/nginx/temp/scgi;
  # the service answers an oversized body itself (413), as it would without nginx
  client_max_body_size 8m;
$upstream
  server {
    listen ${listen_host:+$listen_host:}$listen_port;
    location = /docs { return 301 /docs/; }
    location /docs/ {
      alias $state/docs/;
      default_type application/yaml;
    }
    # the pages, by their addresses: /signup, /manage, /reset/password, ... are web/<address>.html, and
    # /book/<food bank> is one page for every food bank
    location / {
      root $root/web;
      index index.html;
      try_files \$uri \$uri.html \$uri/ =404;
      add_header Cache-Control no-cache;
    }
    location /book/ {
      root $root/web;
      try_files /book.html =404;
      add_header Cache-Control no-cache;
    }
    location = /site-config.js {
      alias $state/site/site-config.js;
      add_header Cache-Control no-cache;
    }
    location ~ ^/(api|health)(/|\$) {
      proxy_pass http://$backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Real-IP \$remote_addr;
$proxy_extra
    }
  }
}
CONF
  nginx -p "$state/nginx" -c "$state/nginx/nginx.conf" -e "$state/nginx/error.log" &
  pids+=($!)
  nginx_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$probe_host/$listen_port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$me: nginx does not listen on $port after 10 s; see $state/nginx/error.log" >&2
  exit 1
}

# The demo story, printed once everything answers.
stack_print_demo() {
  cat <<TXT
API document: http://$address/docs/   (docs/openapi.yaml, every route with what it takes and answers)
mail inbox: http://127.0.0.1:$mail_web_port/index.html   (every mail: codes, user names, reset and manage links)
  as JSON: curl -s http://127.0.0.1:$mail_web_port/api/email   (DELETE http://127.0.0.1:$mail_web_port/api/email/all empties it)
The demo: Riverside Community Food Bank (food bank 1, America/Toronto; appointments 9:00 to 11:30 its time)
  user "demo" (or demo@example.org), password "demo-password": Demo of the Okafor household, online orders on:
      order, check out, book, move and cancel; manage links are mailed to demo@example.org
  user "nora", password "second-password": Nora of the Lindqvist household, online orders off (the order page
      says so; appointments work)
  http://$address/signup?token=demo-signup   Chidi of the Okafor household has no account yet: first name "Chidi"
  http://$address/book/1   book as a guest (the code and the manage link go to the inbox);
      http://$address/lookup mails a guest's manage links again
  http://$address/forgot   a user name or a password reset link, mailed to the inbox
TXT
}
