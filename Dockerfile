# The relay daemon in a container: built in a full Debian 12 stage, run from a slim one as a
# non-root user (10001), with the state folder (the profile) as a volume.
#
#   docker build -t vexa-relayd .
#   printf '%s\n' 'the password' > relay-password && chmod 0600 relay-password && sudo chown 10001 relay-password
#   docker run -d --name vexa-relayd -p 8370:8370 -v vexa-relayd-state:/var/lib/vexa-relayd \
#       -v "$PWD/relay-password:/run/secrets/vexa-relay-password:ro" vexa-relayd
#
# Options go after the image name and replace the default command, so name the password file and
# the pacing again: docker run ... vexa-relayd --password-file /run/secrets/vexa-relay-password \
#   --accept-pacing per-source --port 9000
# `docker stop` sends SIGTERM, which stops the relay and ends it with status 0.

FROM debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      qt6-base-dev nettle-dev libcli11-dev libsystemd-dev libnats-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# The daemon alone: no window code, no tests, no manual page.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF -DVEXA_GUI=OFF -DVEXA_MANPAGES=OFF \
 && cmake --build /build --target vexa-relayd \
 && install -D -m 0755 /build/src/host/vexa-relayd /out/usr/sbin/vexa-relayd

FROM debian:12-slim
# The daemon's libraries (libnats for a node of a cluster) and curl for the health check.
RUN apt-get update \
 && apt-get install -y --no-install-recommends libqt6core6 libnettle8 libsystemd0 libnats3.4 curl \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --user-group --uid 10001 --home-dir /var/lib/vexa-relayd --no-create-home \
      --shell /usr/sbin/nologin vexa \
 && install -d -m 0700 -o 10001 -g 10001 /var/lib/vexa-relayd
COPY --from=build /out/ /
# The profile (vexa-relayd.INI: port, enciphered password, presence records) lives here. The user
# has a fixed id (10001) so a mounted password file can be given to it: chown 10001 relay-password.
VOLUME /var/lib/vexa-relayd
WORKDIR /var/lib/vexa-relayd
# Numeric, so that a runAsNonRoot check can tell it is not root without the image's passwd file.
USER 10001:10001
EXPOSE 8370/tcp
# The admin endpoint on the container's own loopback, for the health check: from the environment,
# so a command of one's own keeps it (an --admin-listen there wins). /healthz answers 200 while the
# relay listens and can admit, 503 otherwise; the probe is no peer of the relay and takes none of
# its accept slots.
ENV VEXA_RELAYD_ADMIN_LISTEN=127.0.0.1:9370
# Docker reads 1 as unhealthy (curl's own statuses are other numbers).
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 \
  CMD ["sh", "-c", "curl --fail --silent --show-error --max-time 4 --output /dev/null http://127.0.0.1:9370/healthz || exit 1"]
ENTRYPOINT ["/usr/sbin/vexa-relayd"]
# Per-source pacing: a relay that faces the internet must not let one address's idle connections
# keep everyone else waiting.
CMD ["--password-file", "/run/secrets/vexa-relay-password", "--accept-pacing", "per-source"]
