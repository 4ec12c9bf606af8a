# The relay daemon in a container: built in a full Debian 12 stage, run from a slim one as a
# non-root user, with the state folder (the profile) as a volume.
#
#   docker build -t vexa-relayd .
#   printf '%s\n' 'the password' > relay-password && chmod 0600 relay-password && sudo chown 10001 relay-password
#   docker run -d --name vexa-relayd -p 8370:8370 -v vexa-relay-state:/var/lib/vexa-relay \
#       -v "$PWD/relay-password:/run/secrets/vexa-relay-password:ro" vexa-relayd
#
# Options go after the image name and replace the default command, so name the password file
# again: docker run ... vexa-relayd --password-file /run/secrets/vexa-relay-password --port 9000
# `docker stop` sends SIGTERM, which stops the relay and ends it with status 0.

FROM debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      qt6-base-dev nettle-dev libcli11-dev libsystemd-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# The daemon alone: no window code, no tests, no manual page.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF -DVEXA_GUI=OFF -DVEXA_MANPAGES=OFF \
 && cmake --build /build --target vexa-relayd \
 && install -D -m 0755 /build/src/host/vexa-relayd /out/usr/bin/vexa-relayd

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libqt6core6 libnettle8 libsystemd0 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --user-group --uid 10001 --home-dir /var/lib/vexa-relay --no-create-home \
      --shell /usr/sbin/nologin vexa \
 && install -d -m 0700 -o vexa -g vexa /var/lib/vexa-relay
COPY --from=build /out/ /
# The profile (vexa-relayd.INI: port, enciphered password, presence records) lives here. The user
# has a fixed id (10001) so a mounted password file can be given to it: chown 10001 relay-password.
VOLUME /var/lib/vexa-relay
WORKDIR /var/lib/vexa-relay
USER vexa
EXPOSE 8370/tcp
# No HEALTHCHECK: a probing connection is a peer to the relay, which accepts one connection at a
# time and pauses accepting after each, so probes would hold real peers back.
ENTRYPOINT ["/usr/bin/vexa-relayd"]
CMD ["--password-file", "/run/secrets/vexa-relay-password"]
