-- Run once as the postgres superuser:  sudo -u postgres psql -f deploy/postgres/setup.sql
-- The nodes create and migrate the tables themselves at start.
-- Over the local socket the role authenticates by its system user (peer), so it needs no
-- password; give it one (\password tavrello) only when the database is on another machine,
-- and put that password in /etc/tavrello/pgpass, never in an .env file or on a command line.
CREATE ROLE tavrello LOGIN;
CREATE DATABASE tavrello OWNER tavrello ENCODING 'UTF8' TEMPLATE template0;
